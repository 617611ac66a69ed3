// Memory for a run's large buffers: the content of every input, the bitmap images
// built from them and the output file. Together they come to about three times the
// input, all of it fresh memory that is written once; on Linux the first touch of
// each 4 KiB page is a fault, which costs more than copying the page's bytes.
//
// Once a run has said that its buffers live until the process ends, and has taken
// more than a small job needs, they are carved one after another from large regions
// that are aligned to 2 MiB and marked for transparent huge pages, so that one fault
// brings in 2 MiB. Before that, and in builds with AddressSanitizer (which must see
// where each buffer ends), every buffer comes from the C library.
#pragma once

#include <cstddef>
#include <cstdint>

// Under AddressSanitizer every buffer comes from the C library, so that a read past
// the end of one is caught rather than landing in its neighbour within a region.
#if defined(__SANITIZE_ADDRESS__)
#define TARVE_PLAIN_BUFFERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define TARVE_PLAIN_BUFFERS 1
#endif
#endif
#if !defined(TARVE_PLAIN_BUFFERS)
#define TARVE_PLAIN_BUFFERS 0
#endif
inline constexpr bool kPlainBuffers = TARVE_PLAIN_BUFFERS != 0;

// Says that every buffer taken from now on is kept until the process ends. A run of
// tarve says so first, since it frees nothing before the end; code that runs the
// readers many times in one process and frees what they made does not.
void keep_buffers_until_exit();

// Returns `size` bytes of zero-filled memory (at least 1 byte, aligned as malloc
// aligns, to alignof(std::max_align_t)), or nullptr if none can be had. The buffer is
// the caller's alone: it overlaps no other buffer.
std::uint8_t* take_buffer(std::size_t size);

// Releases a buffer that take_buffer returned. Once buffers are kept until the
// process ends, this does nothing.
void release_buffer(std::uint8_t* buffer);
