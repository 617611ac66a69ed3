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
//   if no file has it (CREATE_NEW): no one can guess it or make it in advance. It
//   takes the old file's hidden, system, archive and not-indexed attributes, and its
//   access rules (a new file cannot take another's owner: where the owners differ,
//   the icon is written in place). It is marked for deletion until it is whole and
//   flushed to the disk (FlushFileBuffers), so that a run that ends in any way
//   before then leaves nothing behind. Just before it is renamed over the old one,
//   the name is checked to hold still the file that was opened (the same file ID on
//   the same volume, the name itself not a link): a rename goes by name, and must
//   replace that file and no other. Then the opened handle is closed, since neither
//   Windows nor Wine renames over a file that any handle holds open (Windows 10 can,
//   with FILE_RENAME_FLAG_POSIX_SEMANTICS, but Wine has no such rename), and the new
//   file is renamed over the old with MoveFileExW (MOVEFILE_REPLACE_EXISTING, and
//   MOVEFILE_WRITE_THROUGH, so that the rename is on the disk when it returns), and
//   its folder flushed (Wine ignores the write-through flag; its flush of a folder is
//   an fsync of the host's folder). ReplaceFileW is not used: Wine's moves the old
//   file away before it moves the new one in, so that for a moment the name holds
//   no file.
// - Otherwise the new content is written into the opened file itself, as a plain
//   write would: where the file has other names (hard links), which would go on
//   showing the old content; where its folder takes no new file, the new file cannot
//   be given the old one's security, or cannot be written whole (a disk with room
//   only for the icon in place); where the name no longer holds the opened file; and
//   where the rename is refused (another program holds the icon open). In that last
//   case the handle is already closed, so the name is opened again and written only
//   once it is seen to hold the same file. Only the old bytes that the new content
//   overwrites are kept in memory (at most the new icon's size), read through a
//   handle opened from the opened one, and put back if the write fails part way; the
//   part past the old end is written first, so that a full disk stops the write
//   before any old byte is touched. The write is flushed to the disk before the run
//   reports success. A power cut during that write may leave a mix of old and new.
// - A new output is flushed to the disk, its folder too, before the run reports
//   success.
//
// Ctrl+C, Ctrl+Break and a closed console window wait while a file is made, named,
// written in place or written as a new output, so that the run ends with the file
// whole. A run ended any other way (TerminateProcess, a crash) leaves no new file, as
// the system deletes it when it closes the run's handles, but may leave a write in
// place, or a new output, part done. What no handle can close: a power cut while the
// new file is written leaves it beside the icon, and a folder on the path swapped
// for another between the check of the name and the rename is not noticed.
//
// ---- The output lock
//
// lock_output opens an existing output once, as the write opens it (for writing,
// never made, never truncated), and keeps that handle for replace_file,
// which writes through it: the file locked is the file written. The lock is not on
// the file itself, as a handle that waits for a lock on the icon would keep the run
// that holds it from renaming its new file over the icon. It is a named mutex, one
// per file, named by the file's volume serial number and its file ID, in the
// namespace that every session of the computer shares ("Global\"). A run that finds
// it held closes its handle on the icon and waits; once it has the mutex it opens the
// name again and, where the run before it put a new file there, takes the new file's
// mutex in turn. The system gives a mutex up (as abandoned, which the next waiter
// takes as free) when the thread that holds it ends, however the process ends. The
// mutex is taken only after the icon has been opened for writing, but any program
// on the computer that knows its name can take it and make tarve wait; and runs on
// other computers that write the same icon on a share are not held off. Names that
// are not files on a disk (the null device, the device namespace, named pipes and
// mailslots) are not opened before the inputs are read: they are opened once, at the
// end, by the write.

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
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
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, 0, nullptr,
                              CREATE_NEW, attributes, nullptr);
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

enum class Outcome { kReplaced, kFailed, kWriteInPlace };

// Whether a rename was refused because some handle is open on the file it would
// replace: for a moment only, where another run opened the icon to find its lock.
bool refused_as_open(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// Flushes the folder `name`, so that a new name in it is on the disk too. Windows
// writes a rename through with MOVEFILE_WRITE_THROUGH; Wine ignores that flag, and
// flushes a folder, where it is open for writing, with an fsync of the host's
// folder. A file system that refuses (or a Windows that does not flush folders)
// is no failure: the rename was asked to be written through already.
void flush_folder(const std::wstring& name) {
  const Handle folder(CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.valid()) FlushFileBuffers(folder.value);
}

// Puts the complete new file `name` in the place of `target`, the name of the opened
// `file`, or removes it where the old file stays where it was. Neither Windows nor
// Wine renames over a file that a handle holds open (only Windows 10's POSIX rename
// does, and Wine has none), so the opened handle is closed first; the run's lock is
// no handle on the icon, and keeps other runs out meanwhile.
Outcome put_in_place(Handle& file, const std::wstring& name, const std::wstring& target,
                     const std::wstring& folder) {
  constexpr DWORD kRename = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  file.close();
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(name.c_str(), target.c_str(), kRename)) {
      flush_folder(folder);
      return Outcome::kReplaced;
    }
    if (!refused_as_open(GetLastError())) break;
    Sleep(5);
  }
  DeleteFileW(name.c_str());
  return Outcome::kWriteInPlace;
}

// Gives the new file `made` what the old one, `file`, has for its security: the same
// owner (which a new file cannot be given: where they differ, the icon is written in
// place) and the same access rules, set only where the folder did not already give
// them. False where that cannot be done.
bool match_security(HANDLE file, HANDLE made) {
  constexpr SECURITY_INFORMATION kWanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSID owner = nullptr;
  PSID madeOwner = nullptr;
  PACL rules = nullptr;
  PACL madeRules = nullptr;
  PSECURITY_DESCRIPTOR old = nullptr;
  PSECURITY_DESCRIPTOR fresh = nullptr;
  bool matched = false;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, kWanted, &owner, nullptr, &rules, nullptr, &old) ==
          ERROR_SUCCESS &&
      GetSecurityInfo(made, SE_FILE_OBJECT, kWanted, &madeOwner, nullptr, &madeRules, nullptr,
                      &fresh) == ERROR_SUCCESS &&
      owner != nullptr && madeOwner != nullptr && EqualSid(owner, madeOwner)) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    SECURITY_DESCRIPTOR_CONTROL madeControl = 0;
    DWORD revision = 0;
    const bool sameRules =
        GetSecurityDescriptorControl(old, &control, &revision) &&
        GetSecurityDescriptorControl(fresh, &madeControl, &revision) &&
        (control & SE_DACL_PROTECTED) == (madeControl & SE_DACL_PROTECTED) &&
        (rules == nullptr) == (madeRules == nullptr) &&
        (rules == nullptr || (rules->AclSize == madeRules->AclSize &&
                              std::memcmp(rules, madeRules, rules->AclSize) == 0));
    const SECURITY_INFORMATION how =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    matched = sameRules || SetSecurityInfo(made, SE_FILE_OBJECT, how, nullptr, nullptr, rules,
                                           nullptr) == ERROR_SUCCESS;
  }
  if (old != nullptr) LocalFree(old);
  if (fresh != nullptr) LocalFree(fresh);
  return matched;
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

// The normal way for an existing file: a new file, given the old one's security,
// written whole and flushed to the disk, then put in the place of `target`, the name
// of the opened `file`, once that name is seen to hold it still.
Outcome replace_through_new_file(Handle& file, const FileIdentity& opened,
                                 const std::wstring& target, DWORD attributes,
                                 const std::uint8_t* bytes, std::size_t size) {
  const std::size_t slash = target.rfind(L'\\');
  if (slash == std::wstring::npos) return Outcome::kWriteInPlace;
  const std::wstring folder = target.substr(0, slash);
  std::wstring name;
  Handle made = make_new_file(folder, attributes, name);
  if (!made.valid()) return Outcome::kWriteInPlace;
  // The data reaches the disk before the new file takes the old one's place.
  if (!match_security(file.value, made.value) || !write_all(made.value, bytes, size) ||
      !FlushFileBuffers(made.value)) {
    return Outcome::kWriteInPlace;  // the new file goes as its handle closes
  }
  begin_step();
  Outcome outcome = Outcome::kWriteInPlace;
  if (identity_at(target.c_str(), FILE_FLAG_OPEN_REPARSE_POINT) == opened &&
      mark_for_deletion(made.value, false)) {
    if (made.close()) {
      outcome = put_in_place(file, name, target, folder);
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

// The folder that holds the opened file, as the system names it; empty if unknown.
std::wstring folder_of(const std::wstring& target) {
  const std::size_t slash = target.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : target.substr(0, slash);
}

// A new output, made by the plain open: written where it is and flushed to the disk,
// its folder too, and removed if that fails (emptied, where it cannot be deleted
// through the handle).
bool write_new_output(HANDLE file, const std::uint8_t* bytes, std::size_t size) {
  begin_step();
  const bool written = write_all(file, bytes, size) && FlushFileBuffers(file);
  if (!written) {
    const Handle remover(ReOpenFile(file, DELETE, kShareAll, 0));
    if (!remover.valid() || !mark_for_deletion(remover.value, true)) set_length(file, 0);
  }
  end_step();
  if (written) {
    const std::wstring folder = folder_of(final_name(file));
    if (!folder.empty()) flush_folder(folder);
  }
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
    // Attributes that the new file takes from the old one at its creation, as a
    // rename carries none over.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = information.dwFileAttributes & kKept;
    outcome = replace_through_new_file(
        file, *opened, target, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, bytes, size);
  }
  if (outcome == Outcome::kReplaced) return WriteResult::kWritten;
  if (outcome == Outcome::kFailed) return WriteResult::kFailed;
  // Where the handle was closed for the rename and the rename was refused, the name
  // is opened again, and written only while it holds the opened file still.
  if (!file.valid()) {
    file.value = CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!file.valid() || identity_of(file.value) != opened) return WriteResult::kFailed;
  }
  return overwrite_in_place(file.value, bytes, size);
}

// The output as lock_output opened it and left it for replace_file: the argument
// that named it, the handle, and the lock taken for it. A run calls lock_output once;
// a later call (as tests make) lets go of what an earlier one kept.
struct KeptOutput {
  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE lock = nullptr;
};
KeptOutput kept;

// The output that replace_file is to write: the one lock_output kept for `path`, or
// else `path` opened as a plain write opens it. `existed` tells whether the file was
// there before.
HANDLE open_output(const char* path, bool& existed) {
  if (kept.file != INVALID_HANDLE_VALUE && kept.path == path) {
    existed = true;  // lock_output opens only what is there
    const HANDLE file = kept.file;
    kept.file = INVALID_HANDLE_VALUE;
    return file;
  }
  const std::optional<std::wstring> name =
      is_null_device_name(path) ? std::optional<std::wstring>(L"NUL") : system_name(path);
  if (!name) return INVALID_HANDLE_VALUE;
  const HANDLE file = CreateFileW(name->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  existed = GetLastError() == ERROR_ALREADY_EXISTS;
  return file;
}

WriteResult write_output(const char* path, const std::uint8_t* bytes, std::size_t size) {
  bool existed = false;
  Handle file(open_output(path, existed));
  if (!file.valid()) return WriteResult::kFailed;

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

}  // namespace

WriteResult replace_file(const char* path, const std::uint8_t* bytes, std::size_t size) {
  try {
    return write_output(path, bytes, size);
  } catch (const std::bad_alloc&) {
    return WriteResult::kOutOfMemory;
  }
}

namespace {

// Whether `name` may name a file on a disk, to be opened before the inputs are read.
// Names that the system takes to the device namespace (\\.\ and the names it maps
// there: CON, COM1, ...), and named pipes and mailslots, here or on another
// computer, are not: opening a pipe connects to it, and closing it again would end
// the stream of the program that waits at its other end. Such an output is opened
// once, at the end, as a plain write opens it.
bool may_be_disk_file(const std::wstring& name) {
  const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  const auto starts = [&full](std::size_t at, const wchar_t* prefix) {
    return CompareStringOrdinal(full.c_str() + std::min(at, full.size()),
                                static_cast<int>(std::min(full.size() - std::min(at, full.size()),
                                                          std::wcslen(prefix))),
                                prefix, -1, TRUE) == CSTR_EQUAL;
  };
  std::size_t server = 0;  // where a share's computer name starts
  if (starts(0, L"\\\\?\\UNC\\")) {
    server = 8;
  } else if (starts(0, L"\\\\?\\")) {
    return full.size() >= 6 && full[5] == L':';  // a drive, not a device
  } else if (starts(0, L"\\\\.\\")) {
    return false;
  } else if (starts(0, L"\\\\")) {
    server = 2;
  } else {
    return true;
  }
  const std::size_t share = full.find(L'\\', server);
  if (share == std::wstring::npos) return false;
  return !starts(share + 1, L"pipe\\") && !starts(share + 1, L"mailslot\\");
}

// The name of the lock of the file `identity`: a mutex in the namespace that every
// session of this computer shares, named by the file's volume and its ID there.
std::wstring lock_name(const FileIdentity& identity) {
  std::wstring name = L"Global\\tarve-output-";
  const auto hex = [&name](const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
      name += L"0123456789abcdef"[bytes[i] >> 4];
      name += L"0123456789abcdef"[bytes[i] & 0xF];
    }
  };
  hex(reinterpret_cast<const std::uint8_t*>(&identity.volume), sizeof identity.volume);
  name += L'-';
  hex(identity.id.Identifier, sizeof identity.id.Identifier);
  return name;
}

HANDLE open_existing(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Takes the lock of the file that `name` holds, waiting while another run holds it,
// and keeps that file open for replace_file. Where no lock can be had (no mutex can
// be made or waited for), the opened file is kept all the same.
void lock_file(const std::wstring& name) {
  HANDLE file = open_existing(name);
  while (file != INVALID_HANDLE_VALUE) {
    const std::optional<FileIdentity> identity = identity_of(file);
    if (GetFileType(file) != FILE_TYPE_DISK || !identity) {
      CloseHandle(file);
      return;
    }
    const HANDLE lock = CreateMutexW(nullptr, FALSE, lock_name(*identity).c_str());
    DWORD waited = lock == nullptr ? WAIT_FAILED : WaitForSingleObject(lock, 0);
    if (waited == WAIT_TIMEOUT) {
      // Another run holds it. A handle open on the icon would keep that run from
      // renaming its new file over it, so none is kept while this one waits; once
      // the lock is taken, the name is opened again.
      CloseHandle(file);
      waited = WaitForSingleObject(lock, INFINITE);
      file = open_existing(name);
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      if (lock != nullptr) CloseHandle(lock);
      kept.file = file;
      return;
    }
    if (file != INVALID_HANDLE_VALUE && identity_of(file) == identity &&
        identity_at(name.c_str(), 0) == identity) {
      kept.file = file;
      kept.lock = lock;
      return;
    }
    // The run that held the lock put a new file in the name's place (or someone else
    // did): the lock is taken again, for the file that the name holds now.
    ReleaseMutex(lock);
    CloseHandle(lock);
    if (file != INVALID_HANDLE_VALUE && identity_of(file) == identity) {
      CloseHandle(file);
      file = open_existing(name);
    }
  }
}

// Lets go of what an earlier lock_output kept.
void let_go() {
  if (kept.file != INVALID_HANDLE_VALUE) CloseHandle(kept.file);
  if (kept.lock != nullptr) {
    ReleaseMutex(kept.lock);
    CloseHandle(kept.lock);
  }
  kept = KeptOutput{};
}

}  // namespace

void lock_output(const char* path) {
  let_go();
  if (is_null_device_name(path)) return;
  try {
    const std::optional<std::wstring> name = system_name(path);
    if (!name || !may_be_disk_file(*name)) return;
    kept.path = path;
    lock_file(*name);
  } catch (const std::bad_alloc&) {
    // Without memory for the name there is no lock: the run goes on as it does on a
    // file system that has none.
    let_go();
  }
}
