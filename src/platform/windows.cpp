// Windows: the process and memory services of platform.h through the Win32 API and
// the C runtime, with file names in UTF-16. Opening and replacing the output, and so
// opening inputs, which may be the output, is in replace_windows.cpp.

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_utf8(std::string& out, std::uint32_t code) {
  const auto put = [&out](std::uint32_t value) { out += static_cast<char>(value); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | code >> 6);
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | code >> 12);
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | code >> 18);
    put(0x80 | (code >> 12 & 0x3F));
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

// The console's output code page before tarve set it to UTF-8. The code page belongs
// to the console, which the shell that started tarve shares, so it is put back at exit.
UINT consoleCodePage = 0;

void restore_console_code_page() {
  std::fflush(stdout);  // what is still buffered goes out as UTF-8, as it was written
  SetConsoleOutputCP(consoleCodePage);
}

// With this handler the C library's functions return their errors (a write to a
// standard output that is not open, say) instead of ending the process.
void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                              std::uintptr_t) {}

}  // namespace

std::string utf8_from_wide(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    std::uint32_t code = static_cast<std::uint16_t>(*text);
    const std::uint32_t next = static_cast<std::uint16_t>(text[1]);
    if (is_high_surrogate(code) && is_low_surrogate(next)) {
      code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
      ++text;
    }
    append_utf8(out, code);
  }
  return out;
}

std::optional<std::wstring> wide_from_utf8(const char* text) {
  std::wstring out;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  while (*in != 0) {
    const unsigned lead = *in++;
    std::uint32_t code = 0;
    std::uint32_t least = 0;  // the smallest code point this length may encode
    int following = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      least = 0x80;
      following = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      least = 0x800;
      following = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      least = 0x10000;
      following = 3;
    } else {
      return std::nullopt;
    }
    for (; following > 0; --following, ++in) {
      if ((*in & 0xC0) != 0x80) return std::nullopt;  // the terminating 0 stops here too
      code = code << 6 | (*in & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF) return std::nullopt;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (code >> 10));
      out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code);
    }
  }
  return out;
}

std::optional<std::wstring> system_name(const char* path) {
  std::optional<std::wstring> name = wide_from_utf8(path);
  if (!name || name->starts_with(L"\\\\?\\") || name->starts_with(L"\\\\.\\")) return name;
  const DWORD needed = GetFullPathNameW(name->c_str(), 0, nullptr, nullptr);  // with the null
  if (needed <= MAX_PATH) return name;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(name->c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return name;
  full.resize(length);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  // A share's name (\\server\share\...) takes the prefix in the form \\?\UNC\server\...
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC" + full.substr(1);
  return L"\\\\?\\" + full;
}

char** utf8_arguments(int argc, wchar_t** argv) {
  // Like main's own arguments, they are never freed.
  auto* arguments = new std::vector<std::string>();
  auto* pointers = new std::vector<char*>();
  for (int i = 0; i < argc; ++i) arguments->push_back(utf8_from_wide(argv[i]));
  for (std::string& argument : *arguments) pointers->push_back(argument.data());
  pointers->push_back(nullptr);
  return pointers->data();
}

void prepare_process() {
  _set_invalid_parameter_handler(ignore_invalid_parameter);
  // A path on a drive without a disk fails at once instead of asking the user.
  SetErrorMode(SEM_FAILCRITICALERRORS);
  // File names are printed as UTF-8; a console shows them so only in that code page.
  // Redirected output gets the bytes as they are.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    const UINT codePage = GetConsoleOutputCP();
    if (codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      consoleCodePage = codePage;
      std::atexit(restore_console_code_page);
    }
  }
}

std::int64_t file_position(std::FILE* file) {
  return _ftelli64(file);
}

// Windows cannot give back part of a mapping, and has no transparent huge pages.
std::uint8_t* map_fresh_memory(std::size_t) {
  return nullptr;
}

void unmap_memory(std::uint8_t*, std::size_t) {}

// Files are opened by their UTF-16 names, long ones included, in binary mode as `mode`
// says, shared with other readers and writers as std::fopen's are.
