// Windows: replacing the output (replace_file of platform.h) through the Win32 API,
// with file names in UTF-16.

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

constexpr DWORD kLargestWrite = DWORD{1} << 30;

bool write_all(HANDLE file, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kLargestWrite));
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Writes to something that exists and is not a file on disk (the null device, a
// console, a pipe), without creating or truncating anything.
bool write_in_place(const wchar_t* path, const std::uint8_t* bytes, std::size_t size) {
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = write_all(file, bytes, size);
  return CloseHandle(file) != 0 && written;
}

// ---- Replacing the output
//
// As on other systems, an existing file is normally replaced by a new one written
// beside it, flushed to the disk and put in its place by ReplaceFileW, which gives
// it the old file's attributes and security; at every moment, a power cut included,
// the name holds the old content or the new, whole. A file with other names (hard
// links), or in a directory that takes no new file, is written into itself instead,
// its old bytes kept in memory and put back if the write fails part way.
//
// A new file that exists under a name is removed if the console ends the run
// (Ctrl+C, Ctrl+Break, its window closed) before it takes the output's place, and
// a write into the old file is finished (or undone) before the run may end. The lock
// is held while the new file is made and while it is renamed or removed, and during
// a write into the old file, so the handler, which runs in a thread of its own,
// finds either no name or one whose file exists, and never a half-written file. The
// handler is registered and unregistered outside the lock: the system may hold its
// own lock on the handler list while it calls the handler.
SRWLOCK pendingLock = SRWLOCK_INIT;
wchar_t pendingTemporary[32768];  // room for the longest path Windows has

BOOL WINAPI remove_pending_temporary(DWORD) {
  AcquireSRWLockExclusive(&pendingLock);
  if (pendingTemporary[0] != L'\0') DeleteFileW(pendingTemporary);
  ReleaseSRWLockExclusive(&pendingLock);
  return FALSE;  // the system's own handler then ends the process
}

// Attributes that a replaced file passes on to the new one (a read-only file is not
// replaced at all). ReplaceFileW carries them over too; they are given at creation
// as well, for systems whose ReplaceFileW does not.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Makes a new, uniquely named file beside `target` and records its name for the
// console handler; INVALID_HANDLE_VALUE where none can be made.
HANDLE make_new_file(const std::wstring& target, DWORD attributes, std::wstring& name) {
  SetConsoleCtrlHandler(remove_pending_temporary, TRUE);
  AcquireSRWLockExclusive(&pendingLock);
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    name = target + L".tarve-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(attempt);
    // Shared for deletion, so that the console handler can remove it while it is open.
    file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file != INVALID_HANDLE_VALUE && name.size() < std::size(pendingTemporary)) {
    name.copy(pendingTemporary, name.size());
    pendingTemporary[name.size()] = L'\0';
  }
  ReleaseSRWLockExclusive(&pendingLock);
  if (file == INVALID_HANDLE_VALUE) SetConsoleCtrlHandler(remove_pending_temporary, FALSE);
  return file;
}

// Called with the lock held, once the new file has the output's name or is gone, or
// once a write into the old file has left it whole.
void end_guarded_step() {
  pendingTemporary[0] = L'\0';
  ReleaseSRWLockExclusive(&pendingLock);
  SetConsoleCtrlHandler(remove_pending_temporary, FALSE);
}

// A new output: written under a temporary name and moved into place once complete,
// so that a failed write leaves nothing. No earlier content is at stake, so it is
// not flushed first.
bool create_file(const std::wstring& target, const std::uint8_t* bytes, std::size_t size) {
  std::wstring name;
  const HANDLE file = make_new_file(target, FILE_ATTRIBUTE_NORMAL, name);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = write_all(file, bytes, size);
  const bool closed = CloseHandle(file) != 0;
  AcquireSRWLockExclusive(&pendingLock);
  const bool moved = written && closed &&
                     MoveFileExW(name.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!moved) DeleteFileW(name.c_str());
  end_guarded_step();
  return moved;
}

enum class Outcome { kReplaced, kFailed, kWriteInPlace };

// The normal way: a new file, written whole and flushed to the disk, then put in the
// old one's place by ReplaceFileW, which keeps the old file's attributes, security
// and creation time.
Outcome replace_through_new_file(const std::wstring& target, DWORD attributes,
                                 const std::uint8_t* bytes, std::size_t size) {
  std::wstring name;
  const HANDLE file = make_new_file(target, attributes, name);
  if (file == INVALID_HANDLE_VALUE) return Outcome::kWriteInPlace;
  // The data reaches the disk before the new file takes the old one's place.
  const bool written = write_all(file, bytes, size) && FlushFileBuffers(file) != 0;
  const bool closed = CloseHandle(file) != 0;
  AcquireSRWLockExclusive(&pendingLock);
  bool replaced = written && closed &&
                  ReplaceFileW(target.c_str(), name.c_str(), nullptr,
                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  // In these two cases the old file has already left the name and the new one,
  // complete and flushed, is still under its own: it is moved there plainly.
  if (!replaced && written && closed &&
      (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
       GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)) {
    replaced = MoveFileExW(name.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!replaced) DeleteFileW(name.c_str());
  end_guarded_step();
  return replaced ? Outcome::kReplaced : Outcome::kFailed;
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// Writes `size` bytes at `offset` of a file opened for synchronous access.
bool write_all_at(HANDLE file, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kLargestWrite));
    OVERLAPPED position = at_offset(offset);
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, &position) || written == 0) return false;
    bytes += written;
    size -= written;
    offset += written;
  }
  return true;
}

bool read_whole_file(HANDLE file, std::string& content) {
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file, &length) || length.QuadPart < 0 ||
      static_cast<std::uint64_t>(length.QuadPart) > content.max_size()) {
    return false;
  }
  content.resize(static_cast<std::size_t>(length.QuadPart));
  std::size_t got = 0;
  while (got < content.size()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(content.size() - got, kLargestWrite));
    OVERLAPPED position = at_offset(got);
    DWORD read = 0;
    if (!ReadFile(file, content.data() + got, chunk, &read, &position) || read == 0) return false;
    got += read;
  }
  return true;
}

bool set_length(HANDLE file, std::uint64_t length) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(file) != 0;
}

HANDLE open_for_rewriting(const std::wstring& target) {
  return CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The other way: the new content is written into the old file itself, opened for
// reading and writing, which so stays the same file. Its old content is read first
// and put back if the write fails part way; the part beyond the old end is written
// first, so that a full disk stops the write before any old byte is touched.
bool overwrite_in_place(const std::wstring& target, const std::uint8_t* bytes, std::size_t size) {
  const HANDLE file = open_for_rewriting(target);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string old;
  if (!read_whole_file(file, old)) {
    CloseHandle(file);
    return false;
  }
  SetConsoleCtrlHandler(remove_pending_temporary, TRUE);
  AcquireSRWLockExclusive(&pendingLock);
  const std::size_t common = std::min(old.size(), size);
  bool ok = true;
  if (size > old.size()) {
    ok = write_all_at(file, bytes + common, size - common, common);
    if (!ok) set_length(file, old.size());
  }
  if (ok) {
    ok = write_all_at(file, bytes, common, 0) && set_length(file, size) &&
         FlushFileBuffers(file) != 0;
    if (!ok) {
      write_all_at(file, reinterpret_cast<const std::uint8_t*>(old.data()), old.size(), 0);
      set_length(file, old.size());
      FlushFileBuffers(file);
    }
  }
  end_guarded_step();
  return CloseHandle(file) != 0 && ok;
}

// The file a symbolic link leads to, so that the link stays a link to the replaced
// file; any other path is kept as it is.
std::wstring link_target(const std::wstring& path, HANDLE opened) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  std::wstring target(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(opened, target.data(), static_cast<DWORD>(target.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < target.size()) {
      target.resize(length);
      return target;
    }
    target.resize(length);  // too short: `length` is the size needed, with the null
  }
}

// The absolute form of `path`: ReplaceFileW makes its own temporary names in the
// directory that the path names, and some of its versions find no directory in a
// bare file name.
std::wstring full_path(const std::wstring& path) {
  if (path.empty()) return path;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // too short: `length` is the size needed, with the null
  }
}

}  // namespace

// Windows: "nul" in any case, and anything else that is not a file on disk, is
// written in place. A new file is written under a temporary name and moved into
// place; an existing one is replaced as described above. A read-only file is not
// replaced, nor is one that the user may not write or that another program holds
// open without letting it be replaced; a symbolic link stays a link to the replaced
// file. A directory is never written.
static bool replace_output(const char* path, const std::uint8_t* bytes, std::size_t size) {
  if (is_null_device_name(path)) return write_in_place(L"NUL", bytes, size);
  const std::optional<std::wstring> name = wide_from_utf8(path);
  if (!name) return false;

  // Opened for no access at all, only to learn what it is.
  const HANDLE existing =
      CreateFileW(name->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    return create_file(*name, bytes, size);
  }
  if (GetFileType(existing) != FILE_TYPE_DISK) {
    CloseHandle(existing);
    return write_in_place(name->c_str(), bytes, size);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(existing, &information) != 0;
  const std::wstring target = known ? full_path(link_target(*name, existing)) : std::wstring{};
  CloseHandle(existing);
  if (!known || target.empty()) return false;
  // Windows itself refuses to replace a read-only file; tarve refuses before it
  // writes anything, on every file system.
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;
  }
  // The open that writing into the file takes, made before anything is written: a
  // file the user may not write is refused. ReplaceFileW opens the old file itself,
  // so this handle is closed before it runs.
  const HANDLE file = open_for_rewriting(target);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  if (information.nNumberOfLinks == 1) {
    DWORD attributes = information.dwFileAttributes & kKeptAttributes;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    const Outcome outcome = replace_through_new_file(target, attributes, bytes, size);
    if (outcome != Outcome::kWriteInPlace) return outcome == Outcome::kReplaced;
  }
  return overwrite_in_place(target, bytes, size);
}

WriteResult replace_file(const char* path, const std::uint8_t* bytes, std::size_t size) {
  return replace_output(path, bytes, size) ? WriteResult::kWritten : WriteResult::kFailed;
}

void lock_output(const char*) {}
