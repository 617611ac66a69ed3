#include "icon/icon_entry.h"

#include <bit>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {

// The format stores integers little-endian. On a little-endian host the fields are
// in the host's order as copied; on a big-endian host the multi-byte ones are turned
// round after the copy in and before the copy out. Which of the two applies is known
// when compiling, so a little-endian build is the block copy alone.
constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;
static_assert(kHostIsLittleEndian || std::endian::native == std::endian::big,
              "integers are stored either least or most significant byte first");

constexpr std::uint16_t swap16(std::uint16_t value) {
  return static_cast<std::uint16_t>(value << 8 | value >> 8);
}

constexpr std::uint32_t swap32(std::uint32_t value) {
  return value << 24 | (value & 0xFF00u) << 8 | (value >> 8 & 0xFF00u) | value >> 24;
}

void swap_directory_fields(IconEntry* entry) {
  entry->planes = swap16(entry->planes);
  entry->bitCount = swap16(entry->bitCount);
  entry->bytesInRes = swap32(entry->bytesInRes);
  entry->imageOffset = swap32(entry->imageOffset);
}

}  // namespace

IconEntry* append_entry(IconEntry* tail, const SourceFile* source) {
  auto* entry = new (std::nothrow) IconEntry{};
  if (entry == nullptr) fail("out of memory: %s\n", source->path);
  entry->sourcePath = source->path;
  tail->next = entry;
  return entry;
}

void load_directory_fields(IconEntry* entry, const std::uint8_t* directoryEntry) {
  std::memcpy(static_cast<void*>(entry), directoryEntry, kDirectoryEntrySize);
  if constexpr (!kHostIsLittleEndian) swap_directory_fields(entry);
}

void store_directory_fields(const IconEntry* entry, std::uint8_t* directoryEntry) {
  if constexpr (kHostIsLittleEndian) {
    std::memcpy(directoryEntry, static_cast<const void*>(entry), kDirectoryEntrySize);
  } else {
    // The entry is not changed: its fields are turned round in a copy.
    IconEntry stored = *entry;
    swap_directory_fields(&stored);
    std::memcpy(directoryEntry, static_cast<const void*>(&stored), kDirectoryEntrySize);
  }
}
