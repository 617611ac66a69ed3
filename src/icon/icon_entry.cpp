#include "icon/icon_entry.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <new>

#include "icon/byte_order.h"
#include "platform/platform.h"

namespace {

// The format stores integers little-endian. On a little-endian host the fields are
// in the host's order as copied; on a big-endian host the multi-byte ones are read
// again from the stored bytes after the copy in, and written over the copied bytes
// after the copy out. Which of the two applies is known when compiling, so a
// little-endian build is the block copy alone.
constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;
static_assert(kHostIsLittleEndian || std::endian::native == std::endian::big,
              "integers are stored either least or most significant byte first");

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
  if constexpr (!kHostIsLittleEndian) {
    entry->planes = read_le16(directoryEntry + offsetof(IconEntry, planes));
    entry->bitCount = read_le16(directoryEntry + offsetof(IconEntry, bitCount));
    entry->bytesInRes = read_le32(directoryEntry + offsetof(IconEntry, bytesInRes));
    entry->imageOffset = read_le32(directoryEntry + offsetof(IconEntry, imageOffset));
  }
}

void store_directory_fields(const IconEntry* entry, std::uint8_t* directoryEntry) {
  std::memcpy(directoryEntry, static_cast<const void*>(entry), kDirectoryEntrySize);
  if constexpr (!kHostIsLittleEndian) {
    write_le16(directoryEntry + offsetof(IconEntry, planes), entry->planes);
    write_le16(directoryEntry + offsetof(IconEntry, bitCount), entry->bitCount);
    write_le32(directoryEntry + offsetof(IconEntry, bytesInRes), entry->bytesInRes);
    write_le32(directoryEntry + offsetof(IconEntry, imageOffset), entry->imageOffset);
  }
}
