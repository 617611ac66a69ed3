/*
 * Tests the reader that turns a bitmap file into an icon entry: image size and entry fields,
 * 24-bit rows widened to 32 bits, all-zero fourth bytes made opaque, core headers and their tables
 * widened, top-down rows reversed, and refusals with their messages. make_bitmap builds each input
 * from a Shape, with predictable pixel and table bytes, and convert runs read_bitmap on it under
 * the name "pic.bmp". Expected bytes are then found at fixed places in the entry's image: a
 * 40-byte header, then the colour table, then the colour rows, then the mask rows.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "readers/pixel_rows.h"
#include "readers/read_bitmap.h"
#include "test_support.h"

namespace {

// The bitmap a test asks make_bitmap for. clrUsed is what the header claims and tableEntries is
// what is really stored, so a table can be written under a biClrUsed of 0 or a header can claim
// more than is there.
struct Shape {
  std::int32_t width;
  std::int32_t height;  // negative: rows stored top-down
  std::uint16_t bitCount;
  std::uint32_t clrUsed = 0;
  std::uint32_t tableEntries = 0;  // entries actually stored after the header
  std::uint32_t headerSize = 40;
};

// Length of the file header before the bitmap header, so header fields sit at file offset 14
// onwards.
constexpr std::uint32_t kFileHeader = 14;

// Bytes per stored row, padded to four: a 3-pixel 24-bit row gives (72 + 31) / 32 * 4 = 12.
std::uint32_t stored_stride(const Shape& shape) {
  return (shape.bitCount * static_cast<std::uint32_t>(shape.width) + 31) / 32 * 4;
}

std::uint32_t stored_rows(const Shape& shape) {
  // Subtracting in unsigned arithmetic gives the magnitude even for the most negative height,
  // where negating the int32 would overflow.
  return shape.height < 0 ? 0u - static_cast<std::uint32_t>(shape.height)
                          : static_cast<std::uint32_t>(shape.height);
}

// The byte at position `column` of the row stored `row`-th in the file.
std::uint8_t pixel_byte(std::uint32_t row, std::uint32_t column) {
  // A byte that differs by row and column, so a moved, dropped or reversed row shows; padding
  // bytes get one too.
  return static_cast<std::uint8_t>(row * 37 + column * 11 + 1);
}

// A bitmap file: file header, the header, `tableEntries` colour entries (entry i
// holds i, i+1, i+2 and, in four-byte entries, 0xA0 + i), then the rows.
Bytes make_bitmap(const Shape& shape) {
  // A 12-byte header is the core form: 16-bit sides, planes and bit count, and three-byte table
  // entries.
  const bool core = shape.headerSize == 12;
  const std::uint32_t entrySize = core ? 3 : 4;
  const std::uint32_t tableStart = kFileHeader + shape.headerSize;
  const std::uint32_t offBits = tableStart + entrySize * shape.tableEntries;
  // Zero up to the rows, so any header field not written below, biCompression among them, reads as
  // 0.
  Bytes bytes(offBits, 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  // Offset 10 holds where the rows start, right after the table.
  put_le32(bytes, 10, offBits);
  put_le32(bytes, 14, shape.headerSize);
  if (core) {
    put_le16(bytes, 18, static_cast<std::uint32_t>(shape.width));
    put_le16(bytes, 20, static_cast<std::uint32_t>(shape.height));
    put_le16(bytes, 22, 1);
    put_le16(bytes, 24, shape.bitCount);
  } else {
    put_le32(bytes, 18, static_cast<std::uint32_t>(shape.width));
    put_le32(bytes, 22, static_cast<std::uint32_t>(shape.height));
    put_le16(bytes, 26, 1);
    put_le16(bytes, 28, shape.bitCount);
    // Odd values a reader would not compute, so a test can tell a field copied from the file from
    // one it rewrote.
    put_le32(bytes, 34, 0x12345);     // biSizeImage
    put_le32(bytes, 38, 2835);        // biXPelsPerMeter
    put_le32(bytes, 42, 0xFFFFFFFF);  // biYPelsPerMeter, -1
    put_le32(bytes, 46, shape.clrUsed);
    put_le32(bytes, 50, 7);  // biClrImportant
  }
  for (std::uint32_t i = 0; i < shape.tableEntries; ++i) {
    const std::uint32_t at = tableStart + entrySize * i;
    bytes[at] = static_cast<std::uint8_t>(i);
    bytes[at + 1] = static_cast<std::uint8_t>(i + 1);
    bytes[at + 2] = static_cast<std::uint8_t>(i + 2);
    if (!core) bytes[at + 3] = static_cast<std::uint8_t>(0xA0 + i);
  }
  const std::uint32_t stride = stored_stride(shape);
  // Rows go out in stored order; for a negative height the first row stored is the top one.
  for (std::uint32_t row = 0; row < stored_rows(shape); ++row) {
    for (std::uint32_t column = 0; column < stride; ++column) {
      bytes.push_back(pixel_byte(row, column));
    }
  }
  return bytes;
}

struct Converted {
  IconEntry head{};
  IconEntry* entry = nullptr;
};

// read_bitmap is given an empty list head and is expected to link the entry it returns after it,
// as WorkedSizes checks.
Converted convert(Bytes& bytes) {
  Converted result;
  SourceFile source = source_of(bytes, "pic.bmp");
  result.entry = read_bitmap(&result.head, &source);
  return result;
}

// The icon image's mask rows, its last rows × (1-bit stride) bytes, are all zero.
bool mask_is_clear(const IconEntry* entry, std::uint32_t width, std::uint32_t rows) {
  // The mask has one bit per pixel with rows padded to four bytes: a 32 × 32 image has a 32 × 4 =
  // 128-byte mask.
  const std::uint32_t maskSize = rows * ((width + 31) / 32 * 4);
  // The mask rows close the image, so they start maskSize bytes before bytesInRes.
  const std::uint8_t* mask = entry->image + entry->bytesInRes - maskSize;
  for (std::uint32_t i = 0; i < maskSize; ++i) {
    if (mask[i] != 0) return false;
  }
  return true;
}

// One row of the table below: the input Shape, the bit count the entry must have, its bytesInRes
// and its one-byte colour count.
struct WorkedSize {
  Shape shape;
  std::uint16_t outputBits;
  std::uint32_t imageSize;
  std::uint8_t colorCount;
};

class WorkedSizes : public ::testing::TestWithParam<WorkedSize> {};

TEST_P(WorkedSizes, ImageSizeAndEntryFields) {
  const WorkedSize& expected = GetParam();
  Bytes bytes = make_bitmap(expected.shape);
  const Converted result = convert(bytes);
  const IconEntry* entry = result.entry;
  const auto rows = stored_rows(expected.shape);
  const auto width = static_cast<std::uint32_t>(expected.shape.width);

  EXPECT_EQ(result.head.next, entry);
  EXPECT_EQ(entry->next, nullptr);
  EXPECT_EQ(entry->bytesInRes, expected.imageSize);
  EXPECT_EQ(entry->colorCount, expected.colorCount);
  EXPECT_EQ(entry->bitCount, expected.outputBits);
  // Sides are kept in one byte, so a 256-pixel side is 0 here.
  EXPECT_EQ(entry->width, static_cast<std::uint8_t>(width));
  EXPECT_EQ(entry->height, static_cast<std::uint8_t>(rows));
  EXPECT_EQ(entry->planes, 1);
  EXPECT_EQ(entry->reserved, 0);
  EXPECT_EQ(entry->imageOffset, 0u);
  EXPECT_STREQ(entry->sourcePath, "pic.bmp");

  const std::uint8_t* header = entry->image;
  EXPECT_EQ(get_le32(header + 0), 40u);
  EXPECT_EQ(get_le32(header + 4), width);
  // The icon header's height counts the mask rows as well, so it is twice the picture's rows.
  EXPECT_EQ(get_le32(header + 8), 2 * rows);  // colour rows and mask rows
  EXPECT_EQ(get_le16(header + 14), expected.outputBits);
  EXPECT_TRUE(mask_is_clear(entry, width, rows));
}

// Sizes are 40 + table + colour rows + mask rows. 32×32×24 widens to 32 bits: 40 + 32×128 + 32×4 =
// 4264. 16×16×4: 40 + 64 + 16×8 + 16×4 = 296. A 256-entry table gives colorCount 0, since 256 does
// not fit a byte. 3×3×24: 40 + 3×12 + 3×4 = 88.
INSTANTIATE_TEST_SUITE_P(Bitmaps, WorkedSizes,
                         ::testing::Values(WorkedSize{{32, 32, 24}, 32, 4264, 0},
                                           WorkedSize{{16, 16, 4, 0, 16}, 4, 296, 16},
                                           WorkedSize{{32, 32, 8, 0, 256}, 8, 2216, 0},
                                           WorkedSize{{48, 48, 32}, 32, 9640, 0},
                                           WorkedSize{{256, 256, 32}, 32, 270376, 0},
                                           WorkedSize{{3, 3, 24}, 32, 88, 0},
                                           WorkedSize{{1, 1, 1, 0, 2}, 1, 56, 2},
                                           WorkedSize{{16, 16, 4, 0, 16, 12}, 4, 296, 16},
                                           WorkedSize{{256, 1, 1, 0, 2}, 1, 112, 2}));

TEST(BitmapReader, WidensEachTwentyFourBitPixelWithAnOpaqueFourthByte) {
  Bytes bytes = make_bitmap({3, 3, 24});
  const IconEntry* entry = convert(bytes).entry;
  // The output row stride is 3 × 4 = 12 bytes, so pixel x of a row starts at 4x, and its source
  // bytes start at column 3x.
  const std::uint8_t* rows = entry->image + 40;  // no colour table
  for (std::uint32_t row = 0; row < 3; ++row) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      const std::uint8_t* pixel = rows + row * 12 + x * 4;
      SCOPED_TRACE("row " + std::to_string(row) + " pixel " + std::to_string(x));
      EXPECT_EQ(pixel[0], pixel_byte(row, 3 * x));
      EXPECT_EQ(pixel[1], pixel_byte(row, 3 * x + 1));
      EXPECT_EQ(pixel[2], pixel_byte(row, 3 * x + 2));
      EXPECT_EQ(pixel[3], 255);
    }
  }
}

// The widening as plainly written: each pixel's three bytes, then 255.
Bytes widened_plainly(const Bytes& source, std::uint32_t width) {
  Bytes widened;
  for (std::uint32_t x = 0; x < width; ++x) {
    const auto pixel = source.begin() + static_cast<std::ptrdiff_t>(3 * x);
    widened.insert(widened.end(), pixel, pixel + 3);
    widened.push_back(255);
  }
  return widened;
}

// The widening by words gives what the plain loop gives, for rows that end on
// every remainder of four pixels, and writes nothing past the row.
TEST(WidenRow, MatchesThePlainLoopAtEveryWidth) {
  std::vector<std::uint32_t> widths;
  // Widths 1 to 17 end on each remainder of four pixels four times or more; 255 and 256 test long
  // rows.
  for (std::uint32_t width = 1; width <= 17; ++width) widths.push_back(width);
  widths.push_back(255);
  widths.push_back(256);
  for (const std::uint32_t width : widths) {
    SCOPED_TRACE("width " + std::to_string(width));
    Bytes source(3 * width);
    for (std::size_t i = 0; i < source.size(); ++i) {
      source[i] = static_cast<std::uint8_t>(i * 73 + 5);  // no byte is 0 or 255 in a pattern
    }
    // The output is filled with 0xA5 beyond 4 × width, so any write past the row breaks the
    // comparison.
    Bytes widened(4 * width + 8, 0xA5);  // eight guard bytes after the row
    pixel_rows::widen_row(source.data(), width, widened.data());
    Bytes expected = widened_plainly(source, width);
    expected.insert(expected.end(), 8, 0xA5);
    EXPECT_EQ(widened, expected);
  }
}

// A 32-bit bitmap of `width` x `rows` pixels whose fourth bytes are all 0, but for
// the pixels (counted from the first stored) listed in `withAlpha`, which get
// 0x80 + their index.
Bytes thirty_two_bits(std::int32_t width, std::int32_t rows, std::vector<std::uint32_t> withAlpha) {
  // A 32-bit row has no padding, so pixel p's fourth byte is at offBits + 4p + 3 across every row.
  Bytes bytes = make_bitmap({width, rows, 32});
  const std::uint32_t offBits = get_le32(bytes.data() + 10);
  const std::uint32_t count = static_cast<std::uint32_t>(width) * stored_rows({width, rows, 32});
  for (std::uint32_t pixel = 0; pixel < count; ++pixel) bytes[offBits + 4 * pixel + 3] = 0;
  for (const std::uint32_t pixel : withAlpha) {
    bytes[offBits + 4 * pixel + 3] = static_cast<std::uint8_t>(0x80 + pixel);
  }
  return bytes;
}

struct FourthByteCase {
  const char* name;
  Bytes bitmap;
  bool madeOpaque;  // every fourth byte 255; otherwise the rows exactly as stored
};

class ThirtyTwoBitFourthBytes : public ::testing::TestWithParam<FourthByteCase> {};

TEST_P(ThirtyTwoBitFourthBytes, AllZeroBecomeOpaqueAnyOtherKeepsEveryByte) {
  // A copy, since the reader may reverse the source rows in place and each case's bitmap is
  // shared.
  Bytes bytes = GetParam().bitmap;
  const IconEntry* entry = convert(bytes).entry;
  // The rows as the source holds them after the call: bottom-up (a top-down file's
  // rows are reversed in place; see TopDownRowsComeOutBottomUp).
  const Bytes stored(bytes.begin() + static_cast<std::ptrdiff_t>(get_le32(bytes.data() + 10)),
                     bytes.end());
  ASSERT_EQ(entry->bitCount, 32);
  // No table at 32 bits, so the rows follow the 40-byte header and are as long as the stored
  // bytes.
  const Bytes rows(entry->image + 40, entry->image + 40 + stored.size());
  Bytes expected = stored;
  if (GetParam().madeOpaque) {
    for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
  }
  EXPECT_EQ(rows, expected);
  const auto width = get_le32(entry->image + 4);
  // Width and rows are read back from the icon header, whose height is twice the rows.
  EXPECT_TRUE(mask_is_clear(entry, width, get_le32(entry->image + 8) / 2));
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, ThirtyTwoBitFourthBytes,
    ::testing::Values(
        FourthByteCase{"AllZero", thirty_two_bits(5, 3, {}), true},
        FourthByteCase{"AllZeroManyBlocks", thirty_two_bits(256, 256, {}), true},
        FourthByteCase{"AllZeroTopDown", thirty_two_bits(4, -2, {}), true},
        FourthByteCase{"FirstPixelHasAlpha", thirty_two_bits(5, 3, {0}), false},
        FourthByteCase{"LastPixelHasAlpha", thirty_two_bits(5, 3, {14}), false},
        // Found only after 256 pixels have been filled, which are put back.
        FourthByteCase{"PixelInSecondBlockHasAlpha", thirty_two_bits(256, 2, {300}), false},
        FourthByteCase{"VeryLastPixelOfManyBlocks", thirty_two_bits(256, 256, {65535}), false},
        FourthByteCase{"OnePixelHasAlpha", thirty_two_bits(1, 1, {0}), false}),
    CaseName());

TEST(BitmapReader, CopiesOtherRowsUnchangedAndTheTableWithItsFourthBytes) {
  // The 5-pixel 8-bit rows pad to (40 + 31) / 32 * 4 = 8 bytes, and the three four-byte entries
  // take image bytes 40 to 52.
  Bytes bytes = make_bitmap({5, 2, 8, 3, 3});  // biClrUsed 3: a table of 3 entries
  const IconEntry* entry = convert(bytes).entry;
  // Each entry is i, i + 1, i + 2 and then 0xA0 + i, kept as stored.
  const Bytes expectedTable = {0, 1, 2, 0xA0, 1, 2, 3, 0xA1, 2, 3, 4, 0xA2};
  EXPECT_EQ(Bytes(entry->image + 40, entry->image + 52), expectedTable);
  const std::uint8_t* rows = entry->image + 52;
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (std::uint32_t column = 0; column < 8; ++column) {  // stride 8, padding included
      EXPECT_EQ(rows[row * 8 + column], pixel_byte(row, column));
    }
  }
}

TEST(BitmapReader, KeepsTheStoredHeaderFieldsItDoesNotReplace) {
  Bytes bytes = make_bitmap({4, 4, 24});
  const std::uint8_t* header = convert(bytes).entry->image;
  // Offsets are those of the file less the 14-byte file header.
  EXPECT_EQ(get_le16(header + 12), 1);            // biPlanes
  EXPECT_EQ(get_le32(header + 16), 0u);           // biCompression
  EXPECT_EQ(get_le32(header + 20), 0x12345u);     // biSizeImage
  EXPECT_EQ(get_le32(header + 24), 2835u);        // biXPelsPerMeter
  EXPECT_EQ(get_le32(header + 28), 0xFFFFFFFFu);  // biYPelsPerMeter
  EXPECT_EQ(get_le32(header + 32), 0u);           // biClrUsed: no table
  EXPECT_EQ(get_le32(header + 36), 7u);           // biClrImportant
}

TEST(BitmapReader, WidensACoreHeaderAndItsThreeByteColourTable) {
  // A 2×2 1-bit core bitmap with a two-entry table of three-byte entries.
  Bytes bytes = make_bitmap({2, 2, 1, 0, 2, 12});
  const IconEntry* entry = convert(bytes).entry;
  const std::uint8_t* header = entry->image;
  EXPECT_EQ(get_le32(header + 0), 40u);
  EXPECT_EQ(get_le32(header + 4), 2u);
  EXPECT_EQ(get_le32(header + 8), 4u);
  EXPECT_EQ(get_le16(header + 12), 1);
  EXPECT_EQ(get_le16(header + 14), 1);
  EXPECT_EQ(Bytes(header + 16, header + 32), Bytes(16, 0));  // compression to resolutions
  EXPECT_EQ(get_le32(header + 32), 2u);                      // biClrUsed: the colours
  EXPECT_EQ(get_le32(header + 36), 0u);
  // Each three-byte entry gains a zero fourth byte.
  EXPECT_EQ(Bytes(header + 40, header + 48), (Bytes{0, 1, 2, 0, 1, 2, 3, 0}));
  EXPECT_EQ(entry->colorCount, 2);
}

TEST(BitmapReader, CoreHeaderOfTwentyFourBitsIsWidenedToThirtyTwo) {
  Bytes bytes = make_bitmap({3, 3, 24, 0, 0, 12});
  const IconEntry* entry = convert(bytes).entry;
  EXPECT_EQ(entry->bytesInRes, 88u);
  EXPECT_EQ(entry->bitCount, 32);
  EXPECT_EQ(get_le32(entry->image + 20), 0u);  // biSizeImage
  // Byte 44 starts the second pixel of the first row, whose source bytes start at column 3.
  EXPECT_EQ(entry->image[40 + 4 + 0], pixel_byte(0, 3));
  EXPECT_EQ(entry->image[40 + 4 + 3], 255);
}

struct ColourCase {
  const char* name;
  Shape shape;
  // Both the biClrUsed read back and the number of table entries the test looks at: it checks the
  // last one.
  std::uint32_t colours;  // biClrUsed in the image header, table entries copied
  std::uint8_t colorCount;
};

class Colours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colours, CountAndTable) {
  const ColourCase& expected = GetParam();
  Bytes bytes = make_bitmap(expected.shape);
  const IconEntry* entry = convert(bytes).entry;
  EXPECT_EQ(get_le32(entry->image + 32), expected.colours);
  EXPECT_EQ(entry->colorCount, expected.colorCount);
  // The last four-byte entry; it must hold make_bitmap's bytes for index colours - 1.
  const std::uint8_t* last = entry->image + 40 + 4 * (expected.colours - 1);
  const auto index = static_cast<std::uint8_t>(expected.colours - 1);
  EXPECT_EQ(last[0], index);
  EXPECT_EQ(last[3], static_cast<std::uint8_t>(0xA0 + index));
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, Colours,
    ::testing::Values(ColourCase{"EightBitsFullTable", {8, 2, 8, 0, 256}, 256, 0},
                      ColourCase{"EightBitsTwentyUsed", {8, 2, 8, 20, 20}, 20, 20},
                      ColourCase{"TwentyFourBitsWithTable", {2, 2, 24, 300, 300}, 300, 44},
                      ColourCase{"TwoBitsFourColours", {4, 2, 2, 0, 4}, 4, 4}),
    CaseName());

// A top-down file gives the same image as the bottom-up file of the same picture:
// its rows are reversed in place, and its height is made positive.
TEST(BitmapReader, TopDownRowsComeOutBottomUp) {
  for (const std::uint16_t bits : {std::uint16_t{4}, std::uint16_t{24}, std::uint16_t{32}}) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    const std::uint32_t table = bits == 4 ? 16 : 0;
    Bytes bottomUp = make_bitmap({16, 16, bits, 0, table});
    Bytes topDown = make_bitmap({16, 16, bits, 0, table});
    // Offset 22 is the info header's height; the top-down copy then gets the bottom-up file's rows
    // in reverse order.
    put_le32(topDown, 22, static_cast<std::uint32_t>(-16));
    const std::uint32_t stride = stored_stride({16, 16, bits});
    const std::uint32_t offBits = get_le32(topDown.data() + 10);
    for (std::uint32_t row = 0; row < 16; ++row) {  // the same picture, top row first
      std::memcpy(topDown.data() + offBits + row * stride,
                  bottomUp.data() + offBits + (15 - row) * stride, stride);
    }
    // bottomUp has been read for the copy above, so converting it only now is harmless.
    const IconEntry* fromBottomUp = convert(bottomUp).entry;
    const IconEntry* fromTopDown = convert(topDown).entry;
    ASSERT_EQ(fromTopDown->bytesInRes, fromBottomUp->bytesInRes);
    EXPECT_EQ(get_le32(fromTopDown->image + 8), 32u);
    EXPECT_EQ(Bytes(fromTopDown->image, fromTopDown->image + fromTopDown->bytesInRes),
              Bytes(fromBottomUp->image, fromBottomUp->image + fromBottomUp->bytesInRes));
  }
}

TEST(BitmapReader, ReversesAnOddNumberOfRowsAroundTheMiddleOne) {
  // One 8-bit pixel per row, padded to 4 bytes, after a one-entry table, so output row r starts at
  // image byte 44 + 4r.
  Bytes bytes = make_bitmap({1, -3, 8, 1, 1});
  const std::uint32_t offBits = get_le32(bytes.data() + 10);
  const IconEntry* entry = convert(bytes).entry;
  for (std::uint32_t row = 0; row < 3; ++row) {
    // The middle row, r = 1, stays where it was.
    EXPECT_EQ(entry->image[44 + 4 * row], pixel_byte(2 - row, 0));
    EXPECT_EQ(bytes[offBits + 4 * row], pixel_byte(2 - row, 0));  // reversed in the source
  }
}

struct Refusal {
  const char* name;
  Bytes bytes;
  const char* message;
};

Bytes with_le32(Bytes bytes, std::size_t offset, std::uint32_t value) {
  put_le32(bytes, offset, value);
  return bytes;
}

Bytes with_le16(Bytes bytes, std::size_t offset, std::uint32_t value) {
  put_le16(bytes, offset, value);
  return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, EndTheRunWithTheirMessage) {
  Bytes bytes = GetParam().bytes;
  // EXPECT_RUN_FAILS checks that the run ends with this exact message.
  EXPECT_RUN_FAILS(convert(bytes), GetParam().message);
}

// 16×16×24 with no table: rows start at 54 and take 16 × 48 = 768 bytes.
const Bytes kSmall = make_bitmap({16, 16, 24});
const Bytes kPaletted = make_bitmap({8, 8, 8, 0, 256});
const char* const kUnsupported = "unsupported/compressed (or planes not 1): pic.bmp\n";
const char* const kTruncated = "truncated bitmap file: pic.bmp\n";

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, Refusals,
    ::testing::Values(
        Refusal{"HeaderOf108Bytes", with_le32(kSmall, 14, 108), kUnsupported},
        Refusal{"BitFields", with_le32(kSmall, 30, 3), kUnsupported},
        Refusal{"TwoPlanes", with_le16(kSmall, 26, 2), kUnsupported},
        Refusal{"ThirtyThreeBits", with_le16(kSmall, 28, 33), kUnsupported},
        // Bit counts above 32 have their sides checked first, like any other.
        Refusal{"ThirtyThreeBitsTooWide", with_le16(make_bitmap({257, 10, 1, 0, 2}), 28, 33),
                "bad row,col for icon: 10,257 [pic.bmp]\n"},
        Refusal{"SixtyFourBitsNoRows", with_le16(with_le32(kSmall, 22, 0), 28, 64),
                "bad row,col for icon: 0,16 [pic.bmp]\n"},
        Refusal{"CoreHeaderPlanes", with_le16(make_bitmap({2, 2, 24, 0, 0, 12}), 22, 0),
                kUnsupported},
        Refusal{"Wide", make_bitmap({257, 10, 1, 0, 2}),
                "bad row,col for icon: 10,257 [pic.bmp]\n"},
        Refusal{"ZeroWide", with_le32(kSmall, 18, 0), "bad row,col for icon: 16,0 [pic.bmp]\n"},
        Refusal{"NegativeWidth", with_le32(kSmall, 18, static_cast<std::uint32_t>(-16)),
                "bad row,col for icon: 16,-16 [pic.bmp]\n"},
        Refusal{"ZeroHigh", with_le32(kSmall, 22, 0), "bad row,col for icon: 0,16 [pic.bmp]\n"},
        Refusal{"TopDownTooHigh", with_le32(kSmall, 22, static_cast<std::uint32_t>(-300)),
                "bad row,col for icon: 300,16 [pic.bmp]\n"},
        Refusal{"MostNegativeHeight", with_le32(kSmall, 22, 0x80000000u),
                "bad row,col for icon: -2147483648,16 [pic.bmp]\n"},
        Refusal{"NoHeaderSize", cut(kSmall, 17), kTruncated},
        Refusal{"InfoHeaderCut", cut(kSmall, 53), kTruncated},
        Refusal{"CoreHeaderCut", cut(make_bitmap({2, 2, 24, 0, 0, 12}), 25), kTruncated},
        Refusal{"TableCut", cut(kPaletted, 54 + 1023), kTruncated},
        Refusal{"HugeColourCount", with_le32(kSmall, 46, 0x40000000), kTruncated},
        Refusal{"RowsCut", cut(kSmall, kSmall.size() - 1), kTruncated},
        Refusal{"RowsPastFourGigabytes", with_le32(kSmall, 10, 0xFFFFFFF0), kTruncated}),
    CaseName());

TEST(RowStride, PadsRowsToFourBytes) {
  // row_stride takes the bit count first and then the width: (1 × 33 + 31) / 32 × 4 = 8 and (4 × 9
  // + 31) / 32 × 4 = 8.
  EXPECT_EQ(row_stride(1, 1), 4u);
  EXPECT_EQ(row_stride(1, 33), 8u);
  EXPECT_EQ(row_stride(24, 3), 12u);
  EXPECT_EQ(row_stride(4, 9), 8u);
  EXPECT_EQ(row_stride(32, 256), 1024u);
}

}  // namespace
