// Windows: replacing the output (replace_file of platform.h) and serialising the runs
// that write it (lock_output), through the Win32 API with file names in UTF-16.
//
// ---- The policy
//
// The system decides, and tarve works on what it opened. The output is opened as a
// plain write opens it (CreateFileW for writing, made if it is not there, never
// truncated), so that the system follows the links and applies the file's security,
// its share modes and every other rule of such an open; a name that open refuses is
// refused, with nothing written or made anywhere. From then on tarve works on that
// handle, and the name is used again only where the API knows no other way, each
// time checked first:
//
// - Something that is not a file on disk (the null device, whose name is "nul" in
//   any letter case, a console, a pipe) is written directly.
// - A file that the open made is the new output: it is written where it is, so that
//   it has exactly the security the system gives a new file in its folder, and it is
//   removed, through the handle, if the write fails.
// - A read-only file is refused (Windows refuses to write one, but not every file
//   system does, nor Wine run as root). A directory never opens for writing.
// - An existing file with one name is replaced by a new one, so that at every
//   moment, a power cut included, the name holds the old content or the new, whole.
//   The new file is made in the folder that the system says holds the opened file
//   (GetFinalPathNameByHandleW), so a link stays a link to the replaced file, under
//   the name ".tarve-" and 16 random hexadecimal digits (BCryptGenRandom), made only
//   if no file has it (CREATE_NEW): no one can guess it or make it in advance. It is
//   marked for deletion until it is whole and flushed to the disk, so that a run
//   that ends in any way before then leaves nothing behind. Just before ReplaceFileW
//   puts it in place, the name is checked to hold still the file that was opened
//   (the same file ID on the same volume, the name itself not a link): ReplaceFileW
//   goes by name, and must replace that file and no other. ReplaceFileW gives the
//   new file the old one's attributes, security and creation time.
// - Otherwise the new content is written into the opened file itself, as a plain
//   write would: where the file has other names (hard links), which would go on
//   showing the old content; where its folder takes no new file, or the new file
//   cannot be written whole (a disk with room only for the icon in place); where the
//   name no longer holds the opened file; and where ReplaceFileW refuses and leaves
//   the old file where it was. Only the old bytes that the new content overwrites are
//   kept in memory (at most the new icon's size), read through a handle opened from
//   the opened one, and put back if the write fails part way; the part past the old
//   end is written first, so that a full disk stops the write before any old byte is
//   touched. A power cut during that write may leave a mix of old and new.
//
// Ctrl+C, Ctrl+Break and a closed console window wait while a file is made, named,
// written in place or written as a new output, so that the run ends with the file
// whole. A run ended any other way (TerminateProcess, a crash) leaves no new file, as
// the system deletes it when it closes the run's handles, but may leave a write in
// place, or a new output, part done. What no handle can close: a power cut while the
// new file is written leaves it beside the icon, and a folder on the path swapped
// for another between the check of the name and ReplaceFileW is not noticed.
//
// The output lock (lock_output) is LockFileEx's, exclusive, on one byte far past any
// icon's end: Windows locks bind every reader and writer, so a lock over the data
// would keep out even tarve's own reading of the icon as an input. It is taken
// through a handle open for writing, which one who may not write the icon cannot
// open, and kept until the process ends, when the system frees it however the
// process ends. Once it is taken, the name is checked to hold the locked file still:
// the run that held it before may have put a new file in its place, and then it is
// taken again on that one. (Windows lets a handle open only for reading lock a file
// too: one who may read the icon can make tarve wait by holding that byte, as one who
// opens it without sharing it for writing can make tarve's write fail.)
//
// Wine has no ReplaceFileW that keeps a name: it moves the old file away, deletes it,
// and only then moves the new one in, so that for a moment the name holds no file,
// and a power cut then would leave none. Nor does it rename over a file that is open,
// even through the process's own handle. Under Wine, then, the opened handle is
// closed after the check and the new file renamed over the old (MoveFileExW, a
// rename(2) on the host); where that is refused (the file is open elsewhere, as it is
// in every run that took the output lock) the name is opened again and, once it is
// seen to hold the opened file still, written in place.

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace {

constexpr DWORD kLargestWrite = DWORD{1} << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle when it goes out of scope.
struct Handle {
  HANDLE value;
  explicit Handle(HANDLE handle) : value(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(value);
  }
  bool valid() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
  bool close() {
    const bool closed = CloseHandle(value) != 0;
    value = INVALID_HANDLE_VALUE;
    return closed;
  }
};

// Writes at the handle's position: to a device, or to a file just made.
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

// Reads `size` bytes at `offset`; false if the file ends first.
bool read_all_at(HANDLE file, std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kLargestWrite));
    OVERLAPPED position = at_offset(offset);
    DWORD read = 0;
    if (!ReadFile(file, bytes, chunk, &read, &position) || read == 0) return false;
    bytes += read;
    size -= read;
    offset += read;
  }
  return true;
}

bool set_length(HANDLE file, std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Marks a file, through a handle open with DELETE access, to be deleted once its last
// handle is closed, or takes the mark back.
bool mark_for_deletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// What tells one file apart from every other: its volume and its ID there. The
// 128-bit ID where the system gives one (ReFS needs it), the 64-bit index otherwise.
struct FileIdentity {
  ULONGLONG volume = 0;
  FILE_ID_128 id{};
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && std::memcmp(&id, &other.id, sizeof id) == 0;
  }
};

std::optional<FileIdentity> identity_of(HANDLE file) {
  FileIdentity identity;
  FILE_ID_INFO full{};
  if (GetFileInformationByHandleEx(file, FileIdInfo, &full, sizeof full)) {
    identity.volume = full.VolumeSerialNumber;
    identity.id = full.FileId;
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return std::nullopt;
  identity.volume = information.dwVolumeSerialNumber;
  const ULONGLONG index = ULONGLONG{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
  std::memcpy(identity.id.Identifier, &index, sizeof index);
  return identity;
}

// The identity of the file that `name` holds now. With FILE_FLAG_OPEN_REPARSE_POINT
// a link is taken as itself, not followed.
std::optional<FileIdentity> identity_at(const wchar_t* name, DWORD flags) {
  const Handle file(CreateFileW(name, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!file.valid()) return std::nullopt;
  return identity_of(file.value);
}

// ---- Steps that Ctrl+C waits for
//
// The console runs its handler in a thread of its own; this one takes the lock that a
// step holds, so the process ends only between steps, and the system's own handler
// then ends it. The handler is registered and unregistered outside the lock: the
// system may hold its own lock on the handler list while it calls the handler.
SRWLOCK stepLock = SRWLOCK_INIT;

BOOL WINAPI wait_for_step(DWORD) {
  AcquireSRWLockExclusive(&stepLock);
  ReleaseSRWLockExclusive(&stepLock);
  return FALSE;
}

void begin_step() {
  SetConsoleCtrlHandler(wait_for_step, TRUE);
  AcquireSRWLockExclusive(&stepLock);
}

void end_step() {
  ReleaseSRWLockExclusive(&stepLock);
  SetConsoleCtrlHandler(wait_for_step, FALSE);
}

// ---- The new file

// 16 hexadecimal digits from the system's random number generator, or nothing.
std::optional<std::wstring> random_digits() {
  std::uint8_t bytes[8];
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::nullopt;
  }
  std::wstring digits;
  for (const std::uint8_t byte : bytes) {
    digits += L"0123456789abcdef"[byte >> 4];
    digits += L"0123456789abcdef"[byte & 0xF];
  }
  return digits;
}

// A new file in `folder`, under a name that no file had, open for writing and marked
// for deletion; an invalid handle where none can be made. It is shared with no one.
Handle make_new_file(const std::wstring& folder, DWORD attributes, std::wstring& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::optional<std::wstring> digits = random_digits();
    if (!digits) break;
    name = folder + L"\\.tarve-" + *digits;
    begin_step();
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              attributes, nullptr);
    const bool taken = file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
    if (file != INVALID_HANDLE_VALUE && !mark_for_deletion(file, true)) {
      CloseHandle(file);
      DeleteFileW(name.c_str());
      file = INVALID_HANDLE_VALUE;
    }
    end_step();
    if (!taken) return Handle(file);
  }
  return Handle(INVALID_HANDLE_VALUE);
}

bool under_wine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

enum class Outcome { kReplaced, kFailed, kWriteInPlace };

// Puts the complete new file `name` in the place of `target`, the name of the opened
// `file`, or removes it where the old file stays where it was.
Outcome put_in_place(Handle& file, const std::wstring& name, const std::wstring& target) {
  constexpr DWORD kRename = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (under_wine()) {
    file.close();  // Wine renames over no file that is open
    if (MoveFileExW(name.c_str(), target.c_str(), kRename)) return Outcome::kReplaced;
  } else {
    if (ReplaceFileW(target.c_str(), name.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
      return Outcome::kReplaced;
    }
    // In these two cases the old file has already left the name and the new one is
    // still under its own: it is moved there plainly, and kept if even that fails,
    // since it then holds the only copy of the icon.
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      return MoveFileExW(name.c_str(), target.c_str(), kRename) ? Outcome::kReplaced
                                                                : Outcome::kFailed;
    }
  }
  DeleteFileW(name.c_str());
  return Outcome::kWriteInPlace;
}

// The name the system gives the opened file: its folder, as found from the handle,
// and its own name there, in the \\?\ form; empty if it cannot be told.
std::wstring final_name(HANDLE file) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(length);  // too short: `length` is the size needed, with the null
  }
}

// The normal way for an existing file: a new file, written whole and flushed to the
// disk, then put in the place of `target`, the name of the opened `file`, once that
// name is seen to hold it still.
Outcome replace_through_new_file(Handle& file, const FileIdentity& opened,
                                 const std::wstring& target, DWORD attributes,
                                 const std::uint8_t* bytes, std::size_t size) {
  const std::size_t slash = target.rfind(L'\\');
  if (slash == std::wstring::npos) return Outcome::kWriteInPlace;
  std::wstring name;
  Handle made = make_new_file(target.substr(0, slash), attributes, name);
  if (!made.valid()) return Outcome::kWriteInPlace;
  // The data reaches the disk before the new file takes the old one's place.
  if (!write_all(made.value, bytes, size) || !FlushFileBuffers(made.value)) {
    return Outcome::kWriteInPlace;  // the new file goes as its handle closes
  }
  begin_step();
  Outcome outcome = Outcome::kWriteInPlace;
  if (identity_at(target.c_str(), FILE_FLAG_OPEN_REPARSE_POINT) == opened &&
      mark_for_deletion(made.value, false)) {
    if (made.close()) {
      outcome = put_in_place(file, name, target);
    } else {
      DeleteFileW(name.c_str());
    }
  }
  end_step();
  return outcome;
}

// Puts the old bytes back after a failed write into the file itself.
void restore_content(HANDLE file, const std::uint8_t* saved, std::size_t count,
                     std::uint64_t length) {
  write_all_at(file, saved, count, 0);
  set_length(file, length);
  FlushFileBuffers(file);
}

// The other way: the new content written into the opened file itself, which so stays
// the same file.
WriteResult overwrite_in_place(HANDLE file, const std::uint8_t* bytes, std::size_t size) {
  const Handle reader(ReOpenFile(file, GENERIC_READ, kShareAll, 0));
  LARGE_INTEGER length{};
  if (!reader.valid() || !GetFileSizeEx(file, &length) || length.QuadPart < 0) {
    return WriteResult::kFailed;
  }
  const auto oldSize = static_cast<std::uint64_t>(length.QuadPart);
  const auto common = static_cast<std::size_t>(std::min<std::uint64_t>(oldSize, size));
  const std::unique_ptr<std::uint8_t[]> saved(new (std::nothrow) std::uint8_t[common]);
  if (!saved) return WriteResult::kOutOfMemory;
  if (!read_all_at(reader.value, saved.get(), common, 0)) return WriteResult::kFailed;

  begin_step();
  bool ok = true;
  if (size > oldSize) {
    ok = write_all_at(file, bytes + common, size - common, common);
    if (!ok) set_length(file, oldSize);
  }
  if (ok) {
    // A shorter file is cut only once its new content is on the disk, so that up to
    // then the old bytes past its new end are still there to be kept.
    ok = write_all_at(file, bytes, common, 0) && FlushFileBuffers(file) &&
         (size >= oldSize || set_length(file, size));
    if (!ok) restore_content(file, saved.get(), common, oldSize);
  }
  // Once it is cut, the old bytes past the new end are gone: a flush that fails then
  // leaves the new content, and the write is reported as failed.
  if (ok && size < oldSize) ok = FlushFileBuffers(file) != 0;
  end_step();
  return ok ? WriteResult::kWritten : WriteResult::kFailed;
}

// A new output, made by the plain open: written where it is, and removed if the
// write fails (emptied, where it cannot be deleted through the handle).
bool write_new_output(HANDLE file, const std::uint8_t* bytes, std::size_t size) {
  begin_step();
  const bool written = write_all(file, bytes, size);
  if (!written) {
    const Handle remover(ReOpenFile(file, DELETE, kShareAll, 0));
    if (!remover.valid() || !mark_for_deletion(remover.value, true)) set_length(file, 0);
  }
  end_step();
  return written;
}

// An existing file on disk, opened as `file`: replaced by a new file where it has one
// name, written in place otherwise.
WriteResult replace_existing(Handle& file, const BY_HANDLE_FILE_INFORMATION& information,
                             const std::uint8_t* bytes, std::size_t size) {
  const std::optional<FileIdentity> opened = identity_of(file.value);
  const std::wstring target = final_name(file.value);
  Outcome outcome = Outcome::kWriteInPlace;
  if (information.nNumberOfLinks == 1 && opened && !target.empty()) {
    // Attributes that the new file takes from the old one at its creation too, for
    // systems whose ReplaceFileW does not carry them over (and for Wine's rename).
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = information.dwFileAttributes & kKept;
    outcome = replace_through_new_file(
        file, *opened, target, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, bytes, size);
  }
  if (outcome == Outcome::kReplaced) return WriteResult::kWritten;
  if (outcome == Outcome::kFailed) return WriteResult::kFailed;
  // Where the handle was closed for Wine's rename, the name is opened again, and
  // written only while it holds the opened file still.
  if (!file.valid()) {
    file.value = CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file.valid() || identity_of(file.value) != opened) return WriteResult::kFailed;
  }
  return overwrite_in_place(file.value, bytes, size);
}

WriteResult write_output(const char* path, const std::uint8_t* bytes, std::size_t size) {
  const std::optional<std::wstring> name =
      is_null_device_name(path) ? std::optional<std::wstring>(L"NUL") : system_name(path);
  if (!name) return WriteResult::kFailed;
  Handle file(CreateFileW(name->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return WriteResult::kFailed;
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;

  WriteResult result = WriteResult::kFailed;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file.value) != FILE_TYPE_DISK) {
    if (write_all(file.value, bytes, size)) result = WriteResult::kWritten;
  } else if (!existed) {
    if (write_new_output(file.value, bytes, size)) result = WriteResult::kWritten;
  } else if (!GetFileInformationByHandle(file.value, &information) ||
             (information.dwFileAttributes &
              (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return WriteResult::kFailed;
  } else {
    result = replace_existing(file, information, bytes, size);
  }
  if (!file.valid()) return result;
  if (!file.close() && result == WriteResult::kWritten) result = WriteResult::kFailed;
  return result;
}

// Where the output lock lies.
constexpr std::uint64_t kLockOffset = (std::uint64_t{1} << 63) - 2;

}  // namespace

WriteResult replace_file(const char* path, const std::uint8_t* bytes, std::size_t size) {
  try {
    return write_output(path, bytes, size);
  } catch (const std::bad_alloc&) {
    return WriteResult::kOutOfMemory;
  }
}

namespace {

// Takes the output lock on the file that `name` holds, and keeps it.
void lock_file(const std::wstring& name) {
  for (;;) {
    // Never closed: the system frees the lock with the process, however it ends.
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at = at_offset(kLockOffset);
    const std::optional<FileIdentity> locked = identity_of(file);
    if (GetFileType(file) != FILE_TYPE_DISK || !locked ||
        !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      CloseHandle(file);
      return;
    }
    if (identity_at(name.c_str(), 0) == locked) return;
    CloseHandle(file);
  }
}

}  // namespace

void lock_output(const char* path) {
  if (is_null_device_name(path)) return;
  try {
    const std::optional<std::wstring> name = system_name(path);
    if (name) lock_file(*name);
  } catch (const std::bad_alloc&) {
    // Without memory for the name there is no lock: the run goes on as it does on a
    // file system that has none.
  }
}
