// POSIX systems (Linux, the BSDs, macOS): replacing the output (replace_file of
// platform.h).

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

constexpr std::size_t kLargestWrite = std::size_t{1} << 30;
constexpr int kMostLinks = 40;

// Writes the whole buffer, resuming after partial writes and interruptions.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, std::min(size, kLargestWrite));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool write_in_place(const char* path, const std::uint8_t* bytes, std::size_t size) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes, size);
  return ::close(fd) == 0 && written;
}

// The directory that holds `path`, without a trailing slash.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string link_target(const char* path) {
  std::string target = path;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return target;
    std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<std::size_t>(length) >= link.size()) return {};
    link.resize(static_cast<std::size_t>(length));
    target = link.front() == '/' ? link : directory_of(target) + "/" + link;
  }
  return {};
}

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A temporary file that exists under a name is removed if a signal ends the run
// before it is renamed. The signals are blocked while the name is made and recorded,
// so that the handler never sees a name that is not tarve's own; the handler makes
// only async-signal-safe calls.
char pendingTemporary[4096];
constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The run ends as the signal's default action would end it, once the file is gone.
extern "C" void remove_pending_temporary(int signal) {
  if (pendingTemporary[0] != '\0') ::unlink(pendingTemporary);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

sigset_t block_cleanup_signals() {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (const int signal : kCleanupSignals) sigaddset(&blocked, signal);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  return previous;
}

void restore_signals(const sigset_t& previous) {
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// What each cleanup signal did before the handler took it over. A signal that was
// ignored (SIGHUP under nohup, say) stays ignored: it cannot end the run, so there is
// nothing to clean up after it.
struct sigaction previousActions[std::size(kCleanupSignals)];
bool watching = false;

// Called with the signals blocked, once the temporary file exists.
void watch_temporary(const std::string& path) {
  std::snprintf(pendingTemporary, sizeof pendingTemporary, "%s", path.c_str());
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    sigaction(kCleanupSignals[i], nullptr, &previousActions[i]);
    if (previousActions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_pending_temporary;
    sigemptyset(&action.sa_mask);
    sigaction(kCleanupSignals[i], &action, nullptr);
  }
  watching = true;
}

// Called with the signals blocked, once the temporary file is gone.
void forget_temporary() {
  if (watching) {
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      sigaction(kCleanupSignals[i], &previousActions[i], nullptr);
    }
  }
  watching = false;
  pendingTemporary[0] = '\0';
}

// ---- Replacing the output
//
// An existing icon is replaced in one of two ways. Normally the new content is
// written to a new file in the same directory, flushed to the disk, and renamed over
// the old one: at every moment, a power cut included, the name holds either the old
// icon or the new one, whole. A new file is a different file, though: it belongs to
// whoever made it and has one name. Where it could not be given everything the old
// file has (its owner and group, its mode, its extended attributes and access-control
// lists), where the old file has other names (hard links) that would go on showing
// the old icon, or where the directory allows no new file, the new content is
// written into the old file itself, as a plain open for writing would. Then the old
// bytes are kept in memory, and a write that fails part way puts them back.

// The new content as a file of its own beside the target. Where the system makes
// files without a name (Linux's O_TMPFILE), it gets one only once it is complete,
// so that a process that dies first leaves nothing behind; elsewhere it is made
// under a unique name, which the cleanup signals remove.
struct NewFile {
  int fd = -1;
  std::string name;  // empty while the file has none
};

bool namedFilesOnly = false;  // set by tests, to try the way other systems take
bool inPlaceOnly = false;     // set by tests, to try the write into the old file

NewFile make_named_file(const std::string& target) {
  NewFile file{-1, target + ".tarve-XXXXXX"};
  const sigset_t previous = block_cleanup_signals();
  file.fd = ::mkstemp(file.name.data());
  if (file.fd >= 0) watch_temporary(file.name);
  restore_signals(previous);
  return file;
}

// Where the file cannot be made (the directory may not be written, say), its fd is
// -1.
NewFile make_new_file(const std::string& target) {
#if defined(O_TMPFILE)
  // An unnamed file is named later through /proc; without /proc it never could be.
  if (!namedFilesOnly && ::access("/proc/self/fd", X_OK) == 0) {
    const int fd = ::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, {}};
    // Kernels and file systems without unnamed files say so with one of these.
    if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) return {};
  }
#endif
  return make_named_file(target);
}

// Closes and removes a new file that will not be used.
void discard_new_file(const NewFile& file) {
  ::close(file.fd);
  if (file.name.empty()) return;
  const sigset_t previous = block_cleanup_signals();
  ::unlink(file.name.c_str());
  forget_temporary();
  restore_signals(previous);
}

// Gives a complete new file the target's name: renames it over the target, or
// removes it if that fails. An unnamed file first gets a unique name through /proc,
// with the cleanup signals blocked until the rename, so that no signal can leave it
// behind.
bool name_new_file(NewFile& file, const std::string& target) {
  const sigset_t previous = block_cleanup_signals();
  bool named = !file.name.empty();
  if (!named) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd);
    for (int attempt = 0; attempt < 100 && !named; ++attempt) {
      file.name = target + ".tarve-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      named = ::linkat(AT_FDCWD, self, AT_FDCWD, file.name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!named && errno != EEXIST) break;
    }
  }
  bool ok = ::close(file.fd) == 0 && named;
  if (ok) ok = ::rename(file.name.c_str(), target.c_str()) == 0;
  if (!ok && named) ::unlink(file.name.c_str());
  forget_temporary();
  restore_signals(previous);
  return ok;
}

#if defined(__linux__)
// Copies every extended attribute of `from` to `to`; POSIX access-control lists are
// among them (system.posix_acl_access). False if any cannot be read or set.
bool copy_extended_attributes(int from, int to) {
  ssize_t length = ::flistxattr(from, nullptr, 0);
  if (length < 0) return errno == ENOTSUP;  // a file system without them
  std::string names(static_cast<std::size_t>(length), '\0');
  length = ::flistxattr(from, names.data(), names.size());
  if (length < 0) return false;
  names.resize(static_cast<std::size_t>(length));
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(from, name, value.data(), value.size());
    if (size < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
      return false;
    }
  }
  return true;
}
#else
// Other systems' extended attributes are not carried over.
bool copy_extended_attributes(int, int) {
  return true;
}
#endif

// Gives the new file what the old one has: owner and group, extended attributes and
// mode (last, since a change of owner clears the set-user-ID and set-group-ID bits).
// False if any of it cannot be given.
bool copy_identity(int from, const struct stat& old, int to) {
  struct stat made {};
  if (::fstat(to, &made) != 0) return false;
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(to, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  return copy_extended_attributes(from, to) && ::fchmod(to, old.st_mode & 07777) == 0;
}

enum class Outcome { kReplaced, kFailed, kWriteInPlace };

// The normal way: a new file, given the old one's identity, written whole, flushed
// to the disk and then renamed over the old one. `old` is the old file, open for
// writing.
Outcome replace_through_new_file(const std::string& target, int oldFd, const struct stat& old,
                                 const std::uint8_t* bytes, std::size_t size) {
  NewFile file = make_new_file(target);
  if (file.fd < 0) return Outcome::kWriteInPlace;
  if (!copy_identity(oldFd, old, file.fd)) {
    discard_new_file(file);
    return Outcome::kWriteInPlace;
  }
  // The data reaches the disk before the rename: a journal that records the rename
  // first would otherwise leave an empty or partial file under the name after a
  // power cut.
  if (!write_all(file.fd, bytes, size) || ::fsync(file.fd) != 0) {
    discard_new_file(file);
    return Outcome::kFailed;
  }
  return name_new_file(file, target) ? Outcome::kReplaced : Outcome::kFailed;
}

// Writes `size` bytes at `offset`, resuming after partial writes and interruptions.
bool write_all_at(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, bytes, std::min(size, kLargestWrite), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

// Reads the whole file at `path` into `content`.
bool read_whole_file(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool ok = ::fstat(fd, &status) == 0 && status.st_size >= 0 &&
            static_cast<std::uintmax_t>(status.st_size) <= content.max_size();
  if (ok) {
    content.resize(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (ok && got < content.size()) {
      const ssize_t read =
          ::read(fd, content.data() + got, std::min(content.size() - got, kLargestWrite));
      if (read < 0 && errno == EINTR) continue;
      ok = read > 0;
      if (ok) got += static_cast<std::size_t>(read);
    }
  }
  return ::close(fd) == 0 && ok;
}

// Puts the old content back after a failed write into the file itself.
void restore_content(int fd, const std::string& old) {
  write_all_at(fd, reinterpret_cast<const std::uint8_t*>(old.data()), old.size(), 0);
  ::ftruncate(fd, static_cast<off_t>(old.size()));
  ::fsync(fd);
}

// The other way: the new content is written into the old file itself, which so stays
// the same file. Its old content is read first and put back if the write fails part
// way; a file that cannot be read is not written. The part that lies beyond the old
// end is written first, so that a full disk or a file-size limit stops the write
// before any old byte is touched. The cleanup signals wait until the file is whole
// again, old or new.
bool overwrite_in_place(const std::string& target, int fd, const std::uint8_t* bytes,
                        std::size_t size) {
  std::string old;
  if (!read_whole_file(target, old)) return false;
  const sigset_t previous = block_cleanup_signals();
  const std::size_t common = std::min(old.size(), size);
  bool ok = true;
  if (size > old.size()) {
    ok = write_all_at(fd, bytes + common, size - common, static_cast<off_t>(common));
    if (!ok) ::ftruncate(fd, static_cast<off_t>(old.size()));
  }
  if (ok) {
    ok = write_all_at(fd, bytes, common, 0) &&
         (size >= old.size() || ::ftruncate(fd, static_cast<off_t>(size)) == 0) && ::fsync(fd) == 0;
    if (!ok) restore_content(fd, old);
  }
  restore_signals(previous);
  return ok;
}

// A new output: written under a temporary name and renamed into place once complete,
// so that a failed write leaves nothing. It gets the mode a plain create gives. No
// earlier content is at stake, so it is not flushed before the rename.
bool create_file(const std::string& target, const std::uint8_t* bytes, std::size_t size) {
  NewFile file = make_new_file(target);
  if (file.fd < 0) return false;
  if (!write_all(file.fd, bytes, size) || ::fchmod(file.fd, creation_mode()) != 0) {
    discard_new_file(file);
    return false;
  }
  return name_new_file(file, target);
}

}  // namespace

void replace_in_tests_through(Replacement way) {
  namedFilesOnly = way == Replacement::kNamedFile;
  inPlaceOnly = way == Replacement::kInPlace;
}

static bool replace_output(const char* path, const std::uint8_t* bytes, std::size_t size) {
  if (is_null_device_name(path)) return write_in_place("/dev/null", bytes, size);

  const std::string target = link_target(path);
  if (target.empty()) return false;
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return errno == ENOENT && create_file(target, bytes, size);
  if (!S_ISREG(old.st_mode)) return write_in_place(path, bytes, size);

  // The open that writing into the file takes, made before anything is written: a
  // file the user may not write is refused, as a plain open would refuse it.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  Outcome outcome = Outcome::kWriteInPlace;
  if (!inPlaceOnly && ::fstat(fd, &old) == 0 && old.st_nlink == 1) {
    outcome = replace_through_new_file(target, fd, old, bytes, size);
  }
  bool ok = outcome == Outcome::kReplaced;
  if (outcome == Outcome::kWriteInPlace) ok = overwrite_in_place(target, fd, bytes, size);
  return ::close(fd) == 0 && ok;
}

WriteResult replace_file(const char* path, const std::uint8_t* bytes, std::size_t size) {
  return replace_output(path, bytes, size) ? WriteResult::kWritten : WriteResult::kFailed;
}

void lock_output(const char*) {}
