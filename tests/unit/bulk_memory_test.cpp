#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "icon/bulk_memory.h"
#include "test_support.h"

namespace {

struct Taken {
  std::uint8_t* start;
  std::size_t size;
};

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t byte) { return byte == 0; });
}

// The buffers of a run as tarve takes them: many the size of an input, some tiny,
// enough of them to fill more than one region, and an output large enough for a
// mapping of its own. Each must be zero-filled, aligned, and the caller's alone:
// every buffer is filled with a byte of its own, and a buffer that overlapped
// another would show the other's byte.
TEST(BulkMemory, LastingBuffersAreZeroFilledAlignedAndSeparate) {
  keep_buffers_until_exit();
  std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 63, 64, 65};
  for (int i = 0; i < 300; ++i) sizes.push_back(262198 + static_cast<std::size_t>(i % 3));
  sizes.push_back(std::size_t{16} << 20);        // the first size that is mapped alone
  sizes.push_back((std::size_t{16} << 20) + 3);  // an output not a multiple of 2 MiB
  sizes.push_back(270376);                       // carving goes on after a large buffer

  std::vector<Taken> taken;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("buffer " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
    std::uint8_t* buffer = take_buffer(sizes[i]);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % alignof(std::max_align_t), 0u);
    EXPECT_TRUE(all_zero(buffer, sizes[i]));
    std::memset(buffer, static_cast<int>(i % 251 + 1), sizes[i]);
    taken.push_back({buffer, sizes[i]});
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto mark = static_cast<std::uint8_t>(i % 251 + 1);
    const std::uint8_t* start = taken[i].start;
    EXPECT_TRUE(
        std::all_of(start, start + taken[i].size, [mark](std::uint8_t b) { return b == mark; }))
        << "buffer " << i << " was written through another";
  }

  // No two overlap, and a buffer of 0 bytes still has a byte of its own.
  std::sort(taken.begin(), taken.end(),
            [](const Taken& a, const Taken& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < taken.size(); ++i) {
    EXPECT_GE(taken[i].start, taken[i - 1].start + std::max<std::size_t>(taken[i - 1].size, 1));
  }
  for (const Taken& buffer : taken) release_buffer(buffer.start);
}

// A run starts with the C library's memory and moves to huge-page regions once it
// has taken 512 KiB: a small run never pays for zero-filling a 2 MiB page. Buffers
// from the C library of 128 KiB and more are mappings of their own, which start 16
// bytes past a 4 KiB page and so never on a 2 MiB boundary, while the first buffer
// carved from a region starts on one.
TEST(BulkMemory, SmallRunsStayInTheCLibrarysMemory) {
#if defined(_WIN32)
  GTEST_SKIP() << "no huge-page regions on Windows: every buffer comes from the C library";
#else
  if (kPlainBuffers) GTEST_SKIP() << "every buffer comes from the C library under sanitizers";
  keep_buffers_until_exit();
  struct Case {
    std::size_t size;
    bool regionStart;
  };
  const Case cases[] = {
      {150 << 10, false},  // 150 KiB taken
      {150 << 10, false},  // 300 KiB
      {150 << 10, false},  // 450 KiB
      {150 << 10, true},   // would pass 512 KiB: the first region
      {150 << 10, false},  // carved after it in the same region
  };
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::uint8_t* buffer = take_buffer(cases[i].size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % kHugePage == 0, cases[i].regionStart)
        << "buffer " << i;
    EXPECT_TRUE(all_zero(buffer, cases[i].size)) << "buffer " << i;
  }
#endif
}

}  // namespace
