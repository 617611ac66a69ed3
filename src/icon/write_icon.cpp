/*
 * Turns the entry list into one icon file. write_icon measures the list, refuses a count or size
 * the format cannot hold, and prints the listing. lay_out_icon then fills one buffer with the
 * header, the directory and every image back to back, and the buffer is written at once. Along the
 * way lay_out_icon rewrites each entry's imageOffset to its place in the output.
 */
#include "icon/write_icon.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "icon/bulk_memory.h"
#include "icon/byte_order.h"
#include "icon/listing.h"
#include "platform/platform.h"

IconSize measure_icon(const EntryList& list) {
  IconSize size{0, kIconHeaderSize};
  for (const IconEntry* entry = list.head.next; entry != nullptr; entry = entry->next) {
    ++size.imageCount;
    // Two images of 1000 and 2000 bytes give 6 + (16 + 1000) + (16 + 2000) = 3038, summed in 64
    // bits so the total cannot wrap before write_icon checks it.
    size.fileSize += kDirectoryEntrySize + std::uint64_t{entry->bytesInRes};
  }
  return size;
}

void lay_out_icon(EntryList& list, const IconSize& size, std::uint8_t* buffer) {
  write_le16(buffer + 0, 0);  // idReserved
  write_le16(buffer + 2, 1);  // idType: icon
  write_le16(buffer + 4, static_cast<std::uint16_t>(size.imageCount));

  std::uint8_t* directory = buffer + kIconHeaderSize;
  // Images start right after the directory. These 32-bit offsets cannot wrap, since write_icon has
  // already refused any file over UINT32_MAX.
  auto data = static_cast<std::uint32_t>(kIconHeaderSize + kDirectoryEntrySize * size.imageCount);
  for (IconEntry* entry = list.head.next; entry != nullptr; entry = entry->next) {
    entry->imageOffset = data;
    store_directory_fields(entry, directory);
    if (entry->bytesInRes != 0) std::memcpy(buffer + data, entry->image, entry->bytesInRes);
    directory += kDirectoryEntrySize;
    data += entry->bytesInRes;
  }
}

void write_icon(const char* outputPath, EntryList& list) {
  const IconSize size = measure_icon(list);
  // idCount is 16 bits and every offset 32 bits: anything larger cannot be written.
  if (size.imageCount > kMaxImages || size.fileSize > UINT32_MAX) {
    fail("too many images for one icon file: %s\n", outputPath);
  }

  print_listing(list);

  const auto fileSize = static_cast<std::size_t>(size.fileSize);
  std::uint8_t* buffer = take_buffer(fileSize);
  if (buffer == nullptr) fail("out of memory: %s\n", outputPath);
  lay_out_icon(list, size, buffer);
  const WriteResult written = replace_file(outputPath, buffer, fileSize);
  release_buffer(buffer);  // nothing else refers to it; the leak checker would flag it at exit
  if (written == WriteResult::kOutOfMemory) fail("out of memory: %s\n", outputPath);
  if (written != WriteResult::kWritten) fail("file write error: %s\n", outputPath);
}
