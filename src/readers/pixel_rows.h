// Colour rows of 32 bits per pixel, as icon images hold them: each pixel is four
// bytes, blue, green, red and alpha, in that order in memory. Readers of icon files
// take the fourth byte as alpha: 0 is fully transparent, 255 opaque.
//
// Both operations work on whole words of four or eight bytes, loaded and stored with
// memcpy (any alignment) in the host's byte order; which bits of a word hold the
// fourth byte, and which way a shift moves bytes through memory, follow from that
// order, so the same code is right on little- and big-endian machines.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pixel_rows {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "bytes of a word are in either little- or big-endian order");

template <class Word>
constexpr Word word_of(std::array<std::uint8_t, sizeof(Word)> bytes) {
  return std::bit_cast<Word>(bytes);
}

// The word whose fourth byte in memory is 255 and whose other three bytes are 0.
inline constexpr std::uint32_t kFourthByte = word_of<std::uint32_t>({0, 0, 0, 0xFF});

// Two four-byte pixels in one word: the bytes of the first pixel's colour, of the
// second's, and both fourth bytes.
inline constexpr std::uint64_t kFirstColour =
    word_of<std::uint64_t>({0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0});
inline constexpr std::uint64_t kSecondColour =
    word_of<std::uint64_t>({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0});
inline constexpr std::uint64_t kFourthBytes =
    word_of<std::uint64_t>({0, 0, 0, 0xFF, 0, 0, 0, 0xFF});

// Moves a word's bytes `bytes` places toward higher addresses (later in memory);
// bytes shifted out are lost and zero bytes come in.
constexpr std::uint64_t toward_later(std::uint64_t word, unsigned bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    return word << (8 * bytes);
  } else {
    return word >> (8 * bytes);
  }
}

// Moves a word's bytes `bytes` places toward lower addresses (earlier in memory).
constexpr std::uint64_t toward_earlier(std::uint64_t word, unsigned bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    return word >> (8 * bytes);
  } else {
    return word << (8 * bytes);
  }
}

template <class Word>
Word load_word(const std::uint8_t* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

template <class Word>
void store_word(std::uint8_t* bytes, Word word) {
  std::memcpy(bytes, &word, sizeof word);
}

// Widens `width` pixels of three bytes (blue, green, red) from `source` to four
// bytes each at `destination`, the fourth byte 255: a 24-bit bitmap has no alpha, and
// its pixels are all opaque.
//
// Four pixels at a time, twelve source bytes become sixteen. Source pixels 0 to 3 lie
// at bytes 0-2, 3-5, 6-8 and 9-11; the eight bytes from 0 hold pixels 0 and 1, the
// eight from 4 hold pixels 2 and 3 (at their bytes 2-4 and 5-7). Each eight-byte
// word gives two widened pixels by moving the second pixel's bytes one place on and
// setting both fourth bytes. A plain loop widens the last one to three pixels.
inline void widen_row(const std::uint8_t* source, std::uint32_t width, std::uint8_t* destination) {
  std::uint32_t x = 0;
  for (; width - x >= 4; x += 4, source += 12, destination += 16) {
    const auto low = load_word<std::uint64_t>(source);
    const auto high = load_word<std::uint64_t>(source + 4);
    store_word(destination,
               (low & kFirstColour) | (toward_later(low, 1) & kSecondColour) | kFourthBytes);
    store_word(destination + 8, (toward_earlier(high, 2) & kFirstColour) |
                                    (toward_earlier(high, 1) & kSecondColour) | kFourthBytes);
  }
  for (; x < width; ++x, source += 3, destination += 4) {
    destination[0] = source[0];
    destination[1] = source[1];
    destination[2] = source[2];
    destination[3] = 0xFF;
  }
}

// Sets the fourth byte of `count` four-byte pixels to 255 and returns the bits that
// were set in any of them before (0 when every one was 0).
inline std::uint32_t fill_fourth_bytes(std::uint8_t* pixels, std::size_t count) {
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto word = load_word<std::uint32_t>(pixels + 4 * i);
    seen |= word & kFourthByte;
    store_word(pixels + 4 * i, word | kFourthByte);
  }
  return seen;
}

// In a bitmap file the fourth byte of a 32-bit pixel is unused unless some pixel sets
// it, and many programs leave it 0 everywhere; an icon reader would take those zeros
// for alpha and show nothing. `pixels` holds `count` such pixels, just copied from
// `source`. When every fourth byte is 0, each becomes 255 (opaque); when any is not
// 0, the bitmap carries real alpha and `pixels` is left exactly as copied.
//
// The check and the fill are one pass: a block of pixels is filled while its fourth
// bytes are gathered, and on the first block that holds a non-zero one, everything
// filled so far is copied again from `source`. Whole blocks have a length known when
// compiling, which lets the compiler vectorise them at any optimisation level.
inline void make_unused_alpha_opaque(std::uint8_t* pixels, const std::uint8_t* source,
                                     std::size_t count) {
  constexpr std::size_t kBlock = 256;  // pixels: 1 KiB, as long as the widest row
  for (std::size_t done = 0; done < count;) {
    const std::size_t length = std::min(kBlock, count - done);
    std::uint8_t* block = pixels + 4 * done;
    const std::uint32_t seen =
        length == kBlock ? fill_fourth_bytes(block, kBlock) : fill_fourth_bytes(block, length);
    done += length;
    if (seen != 0) {
      std::memcpy(pixels, source, 4 * done);
      return;
    }
  }
}

}  // namespace pixel_rows
