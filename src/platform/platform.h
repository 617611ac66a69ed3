// What tarve needs of the system it runs on: ending the process, opening and sizing
// input files, replacing the output file, standard output that survives being
// closed, and memory straight from the system. Two source files implement it for
// each family of systems, the build picking one pair: the process and memory
// services (posix.cpp, windows.cpp), and the replacement of the output, its most
// delicate part, on its own (replace_posix.cpp, replace_windows.cpp).
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- How a run ends

#if defined(__GNUC__) || defined(__clang__)
#define TARVE_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define TARVE_PRINTF_FORMAT(format_index, first_argument)
#endif

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 99;
inline constexpr int kExitUsage = -1;  // shown as 255 where statuses have eight bits

// Failures are not passed back to callers: the function that detects one calls fail,
// which prints the message (its format ends in a line feed and names the file
// concerned) to standard output and ends the process with status 99 through the
// normal exit, which flushes standard output. It lives in fail.cpp, apart from the
// rest, so that the fuzz harness can link a fail that returns to it instead.
[[noreturn]] void fail(const char* format, ...) TARVE_PRINTF_FORMAT(1, 2);

// ---- The process

// Called first in main. A standard output that cannot be written must change nothing
// else in the run: a closed pipe must not kill the process, and a closed standard
// descriptor must not be handed out again to a file tarve opens, where the listing
// would end up. A write over the file-size limit must fail rather than kill.
void prepare_process();

// Opens a file named by a command-line argument, as std::fopen does. An input named
// exactly as the output that lock_output opened is read from that same file, through
// its open, whatever its name leads to by then.
std::FILE* open_file(const char* path, const char* mode);

// True for "nul" in any letter case: the null device's name on Windows. Elsewhere
// tarve takes the same name to mean the platform's null device, so that
// "tarve nul in.ico" inspects an icon everywhere and creates no file named "nul".
inline bool is_null_device_name(const char* path) {
  for (const char* name = "nul"; *name != '\0'; ++path, ++name) {
    if (std::tolower(static_cast<unsigned char>(*path)) != *name) return false;
  }
  return *path == '\0';
}

// Serialises runs that write the same output, and opens it once for them. Where
// `path` names an existing regular file, opens it as a plain write would (nothing
// created, nothing truncated), takes a lock through that open, waiting while another
// run holds it, and keeps the open for replace_file, which writes through it: the file
// locked is the file written. The lock lasts until the new icon is in place or the
// process ends (the system frees it then, however the process ends). Anything else (no
// file yet, a pipe, a device) is not opened here but by replace_file, once, after every
// input has been read; a file system without locks gets the open but no lock. Called
// before any input is read, so that a run that adds to an icon reads the icon that the
// run before it wrote.
void lock_output(const char* path);

enum class WriteResult { kWritten, kFailed, kOutOfMemory };

// Makes `bytes` the whole content of the file at `path`, through the open that
// lock_output kept for the same path or else opened now as a plain write would open it,
// so that the old content is never lost: a write that fails leaves it as it was, a
// power cut at any moment leaves the old content or the new, whole, wherever the file
// can be replaced by a new one, and once it returns kWritten the new content is on the
// disk. Returns kOutOfMemory where memory ran out, kFailed on any other failure. The
// policy, and the promises it keeps, are described where it is implemented
// (replace_posix.cpp, replace_windows.cpp).
WriteResult replace_file(const char* path, const std::uint8_t* bytes, std::size_t size);

#if !defined(_WIN32)
// The ways replace_file has of replacing an existing file, which tests choose to
// show that each keeps its promises: as a run chooses, through a new file that has
// a name from the start (as on systems without unnamed files), or by writing into
// the old file itself.
enum class Replacement { kAsChosen, kNamedFile, kInPlace };
void replace_in_tests_through(Replacement way);
#endif

// Fresh memory straight from the system for buffers that live until the process
// ends: zero-filled, starting on a 2 MiB boundary and marked for transparent huge
// pages where the system has them, so that one page fault brings in 2 MiB rather
// than 4 KiB. `length` is a multiple of 2 MiB. Returns nullptr where the platform
// offers no such mapping (Windows) or none can be had; callers then use the C
// library's memory.
std::uint8_t* map_fresh_memory(std::size_t length);

// Gives back `length` bytes from `start`, a part of what map_fresh_memory returned
// that no buffer uses, on a 2 MiB boundary.
void unmap_memory(std::uint8_t* start, std::size_t length);

// The position of an open file, or -1 if it cannot be told. It has 64 bits on every
// platform: std::ftell's long has only 32 on Windows, where the position of a file
// of 4 GiB and more would wrap to a small number.
std::int64_t file_position(std::FILE* file);

#if defined(_WIN32)
#include <optional>
#include <string>

// Windows hands a program its arguments, and takes file names, in UTF-16; tarve
// keeps them in UTF-8 throughout, converting once at the start and again only where
// it asks the system to open a file. A Windows file name need not be valid UTF-16 (a
// lone surrogate is allowed), so a lone surrogate is carried in UTF-8's three-byte
// form on its own (the form known as WTF-8): every name converts back to the same
// UTF-16 and so opens the same file.
std::string utf8_from_wide(const wchar_t* text);

// The UTF-16 form of UTF-8 `text` (WTF-8: lone surrogates allowed), or nothing if
// the bytes are not well-formed.
std::optional<std::wstring> wide_from_utf8(const char* text);

// The UTF-16 name under which the system is asked to open the file that UTF-8 `path`
// names: `path` itself, or, where its full form is longer than the MAX_PATH
// characters that a plain name may have, that full form behind the \\?\ prefix,
// which lifts the limit. Nothing if the bytes are not well-formed.
std::optional<std::wstring> system_name(const char* path);

// Turns wmain's UTF-16 arguments into UTF-8 ones in the form main takes: argc
// strings and a null pointer after them, kept until the process ends.
char** utf8_arguments(int argc, wchar_t** argv);
#endif
