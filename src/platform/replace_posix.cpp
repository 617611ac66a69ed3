// POSIX systems (Linux, the BSDs, macOS): replacing the output (replace_file and
// lock_output of platform.h).
//
// The system decides; tarve works on what it opened. The output is opened once, exactly
// as a plain write opens it (O_WRONLY | O_CREAT, mode 0666, no truncation yet), so the
// kernel follows the links and applies every rule it applies to such an open:
// permissions, read-only mounts, the link limit, fs.protected_symlinks,
// fs.protected_regular and fs.protected_fifos. A refusal there is a failed write with
// nothing created. An existing regular file is opened so before any input is read, to
// take the output's lock (lock_output), and that same open is the one written through
// at the end; anything else (no file yet, a pipe, a device) is opened only then, once
// every input has been read, as a plain write would open it. From then on only the
// opened file, and the folder that holds it, held by a descriptor, are worked on; no
// path is walked twice. What was opened then decides the way:
//
// - Not a regular file (the null device, a terminal, a pipe such as /dev/stdout):
//   written directly.
// - A file that the open itself made: the new output. It already has what a plain
//   create gives (0666 less the umask, or the folder's default ACL), so the icon is
//   written into it, flushed to the disk with its folder, and removed again if any of
//   that fails.
// - An existing regular file with exactly one name: replaced by a new file, so that at
//   every moment, a power cut included, the name holds the old icon or the new one,
//   whole. The new file is made in the opened file's folder without a name
//   (O_TMPFILE), given what the old file has and it has not (owner and group, extended
//   attributes, the ACL among them and nothing inherited from the folder, inode flags,
//   mode), written and flushed to the disk. Only then does it get a name, one no one can
//   guess (".tarve-" and 16 random hexadecimal digits), and the two names are exchanged
//   (renameat2 with RENAME_EXCHANGE): what left the name must be the opened file, or
//   the exchange is undone and the icon is written in place. The folder is flushed
//   last, so that the exchange is on the disk when tarve says done. A call that the
//   file system does not have (flags on NTFS, modes on FAT, attributes over FUSE) is no
//   reason to give this way up: what cannot be asked of the old file, it does not have.
// - Everything else is written into the opened file itself, as a plain write would:
//   a file with other names (hard links) or none, one whose identity a new file could
//   not be given (another owner, attributes or flags the user may not set), a folder
//   that takes no new name or allows no removal (append-only, immutable), a name that
//   cannot be renamed over (a bind mount), a disk with room for one copy but not two.
//   Before any byte is written, the bytes that the write will overwrite (at most the
//   new icon's size) are read from the opened file and kept; the part past the old
//   end is written first, so a full disk or a size limit stops the write before any
//   old byte is touched, and a write that fails puts the kept bytes back.
//
// Every blockable signal waits while a file of tarve's own has a name that is not the
// output's, while a new output is incomplete, and during a write in place, so no
// signal whose default action ends the process leaves anything behind or a file half
// written. What remains: a SIGKILL or a power cut between the new file's naming and
// the exchange leaves that ".tarve-" file beside the icon, and one during a write in
// place or into a new output may leave it part written.
//
// Concurrent runs on one output are serialised by lock_output: an open-file-
// description write lock (F_OFD_SETLK) on the existing output, taken through its open
// for writing, before any input is read and held until the new icon is in place.

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(F_OFD_SETLK)
#include <sys/file.h>
#endif

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

namespace {

constexpr std::size_t kLargestWrite = std::size_t{1} << 30;

bool namedFilesOnly = false;  // set by tests, to try the way other systems take
bool inPlaceOnly = false;     // set by tests, to try the write into the old file

// ---- Small pieces

// Writes `size` bytes at `offset`, resuming after partial writes and interruptions.
bool write_all_at(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, bytes, std::min(size, kLargestWrite), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

// Writes the whole buffer at the current position (for what cannot seek: pipes,
// terminals, devices).
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, std::min(size, kLargestWrite));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool read_all_at(int fd, std::uint8_t* bytes, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, std::min(size, kLargestWrite), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The errors with which a file system says that it has no such call at all, rather
// than that this call failed: NTFS (ntfs-3g) answers the inode-flag ioctl with
// EINVAL, FAT (fusefat) a change of mode with ENOSYS.
bool not_supported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTTY || error == EOPNOTSUPP ||
         error == ENOTSUP;
}

// Every blockable signal waits while this is alive, or until it lets them go.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsHeld() { let_go(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  void let_go() {
    if (held_) sigprocmask(SIG_SETMASK, &previous_, nullptr);
    held_ = false;
  }

 private:
  sigset_t previous_;
  bool held_ = true;
};

// The name through which the kernel reopens an open file ("/proc/self/fd/N"), or an
// empty string where the system has no such names.
std::string proc_name(int fd) {
#if defined(__linux__)
  return "/proc/self/fd/" + std::to_string(fd);
#else
  (void)fd;
  return {};
#endif
}

// ---- The opened file's folder
//
// The folder is found from the opened file itself where the system can name it, and
// from the path given elsewhere; either way it counts only if the name in it is still
// the opened file. A file has one folder only while it has one name, which is why
// the way through a new file is taken only then.
struct Folder {
  int fd = -1;
  std::string name;  // the output's name in it
};

// The path the system knows the opened file by, or the path given.
std::string path_of_opened(int fd, const char* given) {
#if defined(__linux__)
  std::string path(4096, '\0');
  const ssize_t length = ::readlink(proc_name(fd).c_str(), path.data(), path.size());
  if (length > 0 && static_cast<std::size_t>(length) < path.size() && path[0] == '/') {
    path.resize(static_cast<std::size_t>(length));
    return path;
  }
#elif defined(F_GETPATH)
  char path[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, path) == 0) return path;
#else
  (void)fd;
#endif
  return given;
}

// The folder is opened for reading where the user may read it, since only such a
// descriptor can flush it to the disk; a folder the user may only pass through and
// write is held by a path descriptor instead.
Folder open_folder(int fd, const char* given, const struct stat& opened) {
  const std::string path = path_of_opened(fd, given);
  const std::size_t slash = path.rfind('/');
  Folder folder;
  folder.name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string where = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  folder.fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
  if (folder.fd < 0 && errno == EACCES) {
    folder.fd = ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
#endif
  struct stat named {};
  if (folder.fd >= 0 &&
      (::fstatat(folder.fd, folder.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
       !same_file(named, opened))) {
    ::close(folder.fd);
    folder.fd = -1;
  }
  return folder;
}

// Puts the folder's names on the disk: a new file's name, or an exchange, is not
// there after a power cut until its folder is flushed. A folder that was not found, or
// is held by a path descriptor, cannot be flushed alone; the whole file system that
// holds `file` is, then. A file system that cannot flush folders at all (EINVAL) keeps
// nothing to flush there.
bool flush_folder(const Folder& folder, int file) {
  if (folder.fd >= 0 && ::fsync(folder.fd) == 0) return true;
  if (folder.fd >= 0 && errno != EBADF) return errno == EINVAL;
#if defined(__linux__)
  return ::syncfs(file) == 0;
#else
  (void)file;
  ::sync();
  return true;
#endif
}

// A folder marked append-only takes new names but never gives them up again, and an
// immutable one takes none: a new file made there could not be renamed away or
// removed.
bool folder_keeps_names(int folder) {
#if defined(STATX_ATTR_APPEND)
  struct statx status {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) != 0) return false;
  return (status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
#else
  (void)folder;
  return false;
#endif
}

// ---- The new file

// A name no one can guess or take in advance: ".tarve-" and 16 hexadecimal digits
// from the system's random numbers.
std::string random_name() {
  std::uint8_t random[8] = {};
#if defined(__linux__)
  if (::getrandom(random, sizeof random, 0) != sizeof random) return {};
#else
  ::arc4random_buf(random, sizeof random);
#endif
  char name[32];
  std::snprintf(name, sizeof name, ".tarve-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1],
                random[2], random[3], random[4], random[5], random[6], random[7]);
  return name;
}

// The new file, made in the folder. Unnamed where the system can name it later
// (Linux's O_TMPFILE, named through /proc); elsewhere, under a random name, made and
// kept with every signal held.
struct NewFile {
  int fd = -1;
  std::string name;  // empty while the file has none
};

NewFile make_new_file(const Folder& folder) {
#if defined(O_TMPFILE)
  if (!namedFilesOnly && ::access("/proc/self/fd", X_OK) == 0) {
    const int fd = ::openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, {}};
    // Kernels and file systems without unnamed files say so with one of these.
    if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) return {};
  }
#endif
  for (int attempt = 0; attempt < 8; ++attempt) {
    NewFile file{-1, random_name()};
    if (file.name.empty()) return {};
    file.fd = ::openat(folder.fd, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd >= 0 || errno != EEXIST) return file;
  }
  return {};
}

// Gives an unnamed file a random name in the folder. False if it cannot be named.
bool name_new_file(NewFile& file, const Folder& folder) {
  for (int attempt = 0; attempt < 8 && file.name.empty(); ++attempt) {
    std::string name = random_name();
    if (name.empty()) return false;
    if (::linkat(AT_FDCWD, proc_name(file.fd).c_str(), folder.fd, name.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      file.name = std::move(name);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return !file.name.empty();
}

// Closes a new file that will not be used, and removes its name if it has one.
void discard_new_file(const NewFile& file, const Folder& folder) {
  ::close(file.fd);
  if (!file.name.empty()) ::unlinkat(folder.fd, file.name.c_str(), 0);
}

#if defined(__linux__)
// The names of a file's extended attributes, each ending in a null byte; POSIX
// access-control lists are among them (system.posix_acl_access). False where they
// cannot be listed; a file system without them has none.
bool attribute_names(int fd, std::string& names) {
  for (;;) {
    ssize_t length = ::flistxattr(fd, nullptr, 0);
    if (length < 0) {
      names.clear();
      return not_supported(errno);
    }
    names.resize(static_cast<std::size_t>(length));
    length = ::flistxattr(fd, names.data(), names.size());
    if (length >= 0) {
      names.resize(static_cast<std::size_t>(length));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: one was added meanwhile
  }
}

bool has_name(const std::string& names, const char* name) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    if (std::strcmp(names.c_str() + at, name) == 0) return true;
  }
  return false;
}

// Makes the new file's extended attributes exactly the old file's: the folder's
// default ACL, say, is not inherited by a replaced file. False if any cannot be set
// or removed.
bool copy_extended_attributes(int from, int to) {
  std::string names;
  std::string made;
  if (!attribute_names(from, names) || !attribute_names(to, made)) return false;
  for (std::size_t at = 0; at < made.size(); at += std::strlen(made.c_str() + at) + 1) {
    const char* name = made.c_str() + at;
    if (!has_name(names, name) && ::fremovexattr(to, name) != 0) return false;
  }
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(from, name, value.data(), value.size());
    if (size < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Gives the new file the old one's inode flags (chattr's no-atime, no-dump,
// synchronous and the like), and checks that it has them. A file system without such
// flags has none to give, and a new file without them has none to be given.
bool copy_inode_flags(int from, int to) {
  int old = 0;
  int made = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &old) != 0) return not_supported(errno);
  if (::ioctl(to, FS_IOC_GETFLAGS, &made) != 0) return old == 0 && not_supported(errno);
  if (made == old) return true;
  return ::ioctl(to, FS_IOC_SETFLAGS, &old) == 0 && ::ioctl(to, FS_IOC_GETFLAGS, &made) == 0 &&
         made == old;
}
#else
// Other systems' extended attributes and flags are not carried over.
bool copy_extended_attributes(int, int) {
  return true;
}
bool copy_inode_flags(int, int) {
  return true;
}
#endif

// Gives the new file what the old one has: owner and group, extended attributes,
// inode flags and, last, the mode (a change of owner clears the set-user-ID and
// set-group-ID bits), and checks that it has them. What the new file has already is
// not set again: a file system may have no call to set it (FAT has no chmod). False if
// any of it cannot be given.
bool copy_identity(int from, const struct stat& old, int to) {
  struct stat made {};
  if (::fstat(to, &made) != 0) return false;
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(to, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  if (!copy_extended_attributes(from, to) || !copy_inode_flags(from, to) ||
      ::fstat(to, &made) != 0) {
    return false;
  }
  if ((made.st_mode & 07777) != (old.st_mode & 07777) &&
      (::fchmod(to, old.st_mode & 07777) != 0 || ::fstat(to, &made) != 0)) {
    return false;
  }
  return made.st_uid == old.st_uid && made.st_gid == old.st_gid &&
         (made.st_mode & 07777) == (old.st_mode & 07777);
}

enum class Outcome { kReplaced, kFailed, kWriteInPlace };

// The new file is in the output's place: its folder is flushed, so that the new name
// is on the disk before tarve says done, and the new file closed.
Outcome settle(const NewFile& file, const Folder& folder) {
  const bool flushed = flush_folder(folder, file.fd);
  ::close(file.fd);
  return flushed ? Outcome::kReplaced : Outcome::kFailed;
}

// Puts the complete, flushed new file in the place of the opened one, through the
// folder: names it, checks that the output's name still holds the opened file, and
// exchanges the two names; the old file, now under the new file's name, is then
// removed, and the folder flushed. Where the file system cannot exchange names, a
// plain rename takes the exchange's place, after the same check. kWriteInPlace, with
// the folder as it was, where it cannot be done.
Outcome exchange_names(NewFile& file, const Folder& folder, const struct stat& opened) {
  const SignalsHeld held;
  struct stat named {};
  if (!name_new_file(file, folder) ||
      ::fstatat(folder.fd, folder.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, opened)) {
    discard_new_file(file, folder);
    return Outcome::kWriteInPlace;
  }
  const char* from = file.name.c_str();
  const char* to = folder.name.c_str();
#if defined(RENAME_EXCHANGE)
  if (::renameat2(folder.fd, from, folder.fd, to, RENAME_EXCHANGE) == 0) {
    // What left the output's name must be the opened file: the folder may have been
    // changed after the check.
    if (::fstatat(folder.fd, from, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, opened)) {
      ::unlinkat(folder.fd, from, 0);
      return settle(file, folder);
    }
    // Undone; should even that fail, every name stays as it is.
    if (::renameat2(folder.fd, from, folder.fd, to, RENAME_EXCHANGE) == 0) {
      discard_new_file(file, folder);
    } else {
      ::close(file.fd);
    }
    return Outcome::kWriteInPlace;
  }
  if (!not_supported(errno)) {
    discard_new_file(file, folder);
    return Outcome::kWriteInPlace;
  }
#endif
  if (::renameat(folder.fd, from, folder.fd, to) != 0) {
    discard_new_file(file, folder);
    return Outcome::kWriteInPlace;
  }
  return settle(file, folder);
}

// The way through a new file. `fd` is the opened output; `opened`, its status.
Outcome replace_through_new_file(int fd, const char* path, const struct stat& opened,
                                 const std::uint8_t* bytes, std::size_t size) {
  const Folder folder = open_folder(fd, path, opened);
  if (folder.fd < 0) return Outcome::kWriteInPlace;
  Outcome outcome = Outcome::kWriteInPlace;
  if (!folder_keeps_names(folder.fd)) {
    // A new file made under a name (where unnamed ones cannot be had) holds every
    // signal from its making until it is renamed or removed.
    SignalsHeld held;
    NewFile file = make_new_file(folder);
    if (file.fd >= 0 && !copy_identity(fd, opened, file.fd)) {
      discard_new_file(file, folder);
    } else if (file.fd >= 0) {
      // The data reaches the disk before the exchange: a journal that records the
      // rename first would otherwise leave an empty or partial file under the name
      // after a power cut. A disk that cannot hold both copies sends the write in place.
      if (write_all_at(file.fd, bytes, size, 0) && ::fsync(file.fd) == 0) {
        outcome = exchange_names(file, folder, opened);
      } else {
        discard_new_file(file, folder);
      }
    }
  }
  ::close(folder.fd);
  return outcome;
}

// ---- Writing into the opened file

// A descriptor for reading the opened file, got from the file itself where the system
// can reopen it, so the kernel checks read permission on that very file; elsewhere the
// path is opened again and counts only if it leads to the same file. -1 where the user
// may not read it.
int open_for_reading(int fd, const char* path, const struct stat& opened) {
  const std::string name = proc_name(fd);
  int reader = ::open(name.empty() ? path : name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat status {};
  if (reader >= 0 && (::fstat(reader, &status) != 0 || !same_file(status, opened))) {
    ::close(reader);
    reader = -1;
  }
  return reader;
}

// Puts back the old length and, where they were overwritten, the kept bytes.
void put_back(int fd, const std::uint8_t* kept, std::size_t keptSize, off_t oldLength) {
  if (write_all_at(fd, kept, keptSize, 0) && ::ftruncate(fd, oldLength) == 0) ::fsync(fd);
}

// Writes the icon into the opened file. The bytes it overwrites are read first and
// kept, at most `size` of them, never the whole of a larger file; where they cannot be
// read (a file the user may write but not read) nothing is written.
WriteResult write_in_place(int fd, const char* path, const struct stat& opened,
                           const std::uint8_t* bytes, std::size_t size) {
  const auto oldLength = static_cast<off_t>(opened.st_size);
  const auto overwritten = static_cast<std::size_t>(
      std::min<std::uintmax_t>(static_cast<std::uintmax_t>(oldLength), size));
  std::uint8_t* kept = nullptr;
  if (overwritten > 0) {
    kept = static_cast<std::uint8_t*>(std::malloc(overwritten));
    if (kept == nullptr) return WriteResult::kOutOfMemory;
    const int reader = open_for_reading(fd, path, opened);
    const bool read = reader >= 0 && read_all_at(reader, kept, overwritten, 0);
    if (reader >= 0) ::close(reader);
    if (!read) {
      std::free(kept);
      return WriteResult::kFailed;
    }
  }

  const SignalsHeld held;
  // The part past the old end first: where the disk is full or a size limit stands in
  // the way, no old byte has been touched yet.
  bool ok = write_all_at(fd, bytes + overwritten, size - overwritten, oldLength);
  if (!ok) {
    put_back(fd, nullptr, 0, oldLength);
  } else {
    ok = write_all_at(fd, bytes, overwritten, 0) &&
         (static_cast<std::uintmax_t>(oldLength) <= size ||
          ::ftruncate(fd, static_cast<off_t>(size)) == 0) &&
         ::fsync(fd) == 0;
    if (!ok) put_back(fd, kept, overwritten, oldLength);
  }
  std::free(kept);
  return ok ? WriteResult::kWritten : WriteResult::kFailed;
}

// ---- A new output

// The file the open made: written and flushed to the disk with its folder, whose new
// name is not there after a power cut until then; or, if any of that fails, removed
// again, if its name still holds it. Every signal has been held since the open. Its
// folder is found as for a replacement.
bool write_new_output(int fd, const char* path, const struct stat& opened,
                      const std::uint8_t* bytes, std::size_t size) {
  const Folder folder = open_folder(fd, path, opened);
  const bool done =
      write_all_at(fd, bytes, size, 0) && ::fsync(fd) == 0 && flush_folder(folder, fd);
  struct stat named {};
  if (!done && folder.fd >= 0 &&
      ::fstatat(folder.fd, folder.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(named, opened)) {
    ::unlinkat(folder.fd, folder.name.c_str(), 0);
  }
  if (folder.fd >= 0) ::close(folder.fd);
  return done;
}

// ---- The open

constexpr int kPlainWrite = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;

// The output as lock_output opened it, kept for replace_file to write through, so that
// the file locked is the file written.
struct EarlyOpen {
  std::string path;
  int fd = -1;
};
EarlyOpen early;

// Opens the output as a plain write does; `created` tells whether this open made it.
// The exclusive attempt comes first only to tell that. A file it makes is an
// incomplete new output from that moment, so it is made with every signal held, and
// `held` keeps them held. Where a file or anything else is there, the signals are let
// go and the plain open decides (it may wait: for a named pipe's reader, say). A link
// to nothing (nothing is there when its name is followed) is created through by the
// plain open, which then made the file as the exclusive one would have: an empty
// regular file. Only another run creating the same file between the two opens could
// make that wrong, and its file would be as empty as tarve's.
int open_as_plain_write(const char* path, SignalsHeld& held, bool& created) {
  int fd = ::open(path, kPlainWrite | O_EXCL, 0666);
  created = fd >= 0;
  if (created) return fd;
  if (errno != EEXIST) return -1;
  struct stat target {};
  const bool toNothing = ::stat(path, &target) != 0 && errno == ENOENT;
  if (!toNothing) held.let_go();
  fd = ::open(path, kPlainWrite, 0666);
  struct stat made {};
  created = toNothing && fd >= 0 && ::fstat(fd, &made) == 0 && S_ISREG(made.st_mode) &&
            made.st_size == 0 && made.st_nlink == 1;
  if (!created) held.let_go();
  return fd;
}

WriteResult replace_opened(int fd, const char* path, const std::uint8_t* bytes, std::size_t size,
                           bool created) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return WriteResult::kFailed;
  if (!S_ISREG(opened.st_mode)) {
    return write_all(fd, bytes, size) ? WriteResult::kWritten : WriteResult::kFailed;
  }
  if (created) {
    return write_new_output(fd, path, opened, bytes, size) ? WriteResult::kWritten
                                                           : WriteResult::kFailed;
  }
  if (!inPlaceOnly && opened.st_nlink == 1) {
    const Outcome outcome = replace_through_new_file(fd, path, opened, bytes, size);
    if (outcome == Outcome::kReplaced) return WriteResult::kWritten;
    if (outcome == Outcome::kFailed) return WriteResult::kFailed;
  }
  return write_in_place(fd, path, opened, bytes, size);
}

// Waits a little longer each time: 1 ms, doubling up to 50 ms.
void wait_a_little(long& nanoseconds) {
  const timespec pause{0, nanoseconds};
  ::nanosleep(&pause, nullptr);
  nanoseconds = std::min(nanoseconds * 2, 50'000'000L);
}

// Tries to take the write lock on the whole file. 1: taken; 0: another writer holds
// one (wait and try again); -1: none can be had here (no locks on this file system, or
// a reader's lock is in the way, which must not make tarve wait).
int try_write_lock(int fd) {
#if defined(F_OFD_SETLK)
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 1;
  if (errno != EAGAIN && errno != EACCES) return -1;
  struct flock holder {};
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &holder) != 0) return -1;
  if (holder.l_type == F_UNLCK) return 0;  // let go meanwhile: try again at once
  return holder.l_type == F_WRLCK ? 0 : -1;
#else
  // flock locks stay with the open file, as open-file-description locks do, though
  // here a reader's exclusive lock makes tarve wait too.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
  return errno == EWOULDBLOCK ? 0 : -1;
#endif
}

// Whether the locked file was replaced while tarve waited for it: it has lost the name
// the system knows it by (the holder's new icon took it, or a file system without
// exchanges hid it), and the path now leads to another file. A file that was only
// moved, with the folder that holds it, is not replaced: someone who may change a
// folder on the path must not be able to send the write elsewhere, and a plain write
// opened then would go on writing the file it opened.
bool replaced_meanwhile(int fd, const char* path, const struct stat& locked) {
  struct stat named {};
  if (::stat(path, &named) != 0 || same_file(named, locked)) return false;
  const Folder folder = open_folder(fd, path, locked);
  if (folder.fd < 0) return true;
  ::close(folder.fd);
  return false;
}

}  // namespace

void replace_in_tests_through(Replacement way) {
  namedFilesOnly = way == Replacement::kNamedFile;
  inPlaceOnly = way == Replacement::kInPlace;
}

// The lock is held through the output's own open for writing, so only someone who may
// write the icon can hold it, and until the new icon is in place or the process ends,
// however it ends. Only an existing regular file is opened here: a pipe's reader would
// see an open and a close with no data between, and a name that is not there yet must
// not be made before every input has been read (a run that fails there leaves nothing).
// The open is a plain write's, but with O_NONBLOCK, so that a pipe put under the name
// since the look is not waited for. A holder that replaces the icon gives its name to
// another file, so once the lock is taken, a locked file that lost its name that way is
// let go, and the file the name holds now is locked instead.
void lock_output(const char* path) {
  if (is_null_device_name(path)) return;
  long pause = 1'000'000;
  for (;;) {
    struct stat named {};
    if (::stat(path, &named) != 0 || !S_ISREG(named.st_mode)) return;
    const int fd = ::open(path, kPlainWrite | O_NONBLOCK, 0666);
    if (fd < 0) return;  // not to be written, or not now: the open at the end decides
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat locked {};
    int taken = ::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) ? try_write_lock(fd) : -1;
    for (; taken == 0; taken = try_write_lock(fd)) wait_a_little(pause);
    if (taken == 1 && replaced_meanwhile(fd, path, locked)) {
      ::close(fd);  // the holder put a new icon in place: lock that one
      continue;
    }
    // Kept, locked or not (a file system without locks): it is the output now.
    if (early.fd >= 0) ::close(early.fd);
    early.path = path;
    early.fd = fd;
    return;
  }
}

// An input named as the output that lock_output opened is read from that very file,
// reopened for reading from its own open: were its name followed again, someone who
// may change a folder on the path could make tarve read one file (one only root may
// read, say) and write another, and a run that adds could read another icon than the
// one it locked.
std::FILE* open_file(const char* path, const char* mode) {
  if (early.fd < 0 || early.path != path || std::strcmp(mode, "rb") != 0) {
    return std::fopen(path, mode);
  }
  struct stat opened {};
  if (::fstat(early.fd, &opened) != 0) return nullptr;
  const int reader = open_for_reading(early.fd, path, opened);
  if (reader < 0) return nullptr;
  std::FILE* file = ::fdopen(reader, mode);
  if (file == nullptr) ::close(reader);
  return file;
}

WriteResult replace_file(const char* path, const std::uint8_t* bytes, std::size_t size) {
  if (is_null_device_name(path)) path = "/dev/null";
  try {
    SignalsHeld held;
    bool created = false;
    int fd = -1;
    if (early.fd >= 0 && early.path == path) {
      std::swap(fd, early.fd);  // written through once, then closed
      held.let_go();
    } else {
      fd = open_as_plain_write(path, held, created);
    }
    if (fd < 0) return WriteResult::kFailed;
    WriteResult result = replace_opened(fd, path, bytes, size, created);
    if (::close(fd) != 0 && result == WriteResult::kWritten) result = WriteResult::kFailed;
    return result;
  } catch (const std::bad_alloc&) {
    // Only the names and attribute lists of the way through a new file are held in
    // strings, all before anything has a name of tarve's.
    return WriteResult::kOutOfMemory;
  }
}
