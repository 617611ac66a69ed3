// POSIX systems (Linux, the BSDs, macOS): the process and memory services of
// platform.h. Opening and replacing the output, and so opening inputs, which may be
// the output, is in replace_posix.cpp.

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

void ignore_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void prepare_process() {
  // Descriptors 0 to 2 that are closed get the null device, so that no file opened
  // later becomes standard output by accident. Taken in order, each open lands on the
  // lowest free descriptor, which is the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null > 2) ::close(null);
    }
  }
  ignore_signal(SIGPIPE);
  ignore_signal(SIGXFSZ);
}

std::int64_t file_position(std::FILE* file) {
  return ::ftello(file);
}

// The kernel backs only aligned 2 MiB ranges with huge pages, so the mapping is made
// one huge page longer than asked and trimmed to start on a 2 MiB boundary. The
// advice is a hint: where transparent huge pages are off, the memory simply has
// ordinary pages.
std::uint8_t* map_fresh_memory(std::size_t length) {
  if (length > SIZE_MAX - kHugePage) return nullptr;
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::uint8_t*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t head = (kHugePage - address % kHugePage) % kHugePage;
  if (head != 0) ::munmap(start, head);
  ::munmap(start + head + length, kHugePage - head);
  start += head;
#if defined(MADV_HUGEPAGE)
  ::madvise(start, length, MADV_HUGEPAGE);
#endif
  return start;
}

void unmap_memory(std::uint8_t* start, std::size_t length) {
  ::munmap(start, length);
}
