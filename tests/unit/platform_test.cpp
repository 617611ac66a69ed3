#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <optional>
#include <thread>
#include <utility>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <csignal>
#endif

namespace fs = std::filesystem;

namespace {

// Whether replace_file wrote `bytes` to `path`.
bool written(const char* path, const Bytes& bytes) {
  return replace_file(path, bytes.data(), bytes.size()) == WriteResult::kWritten;
}

TEST(NullDevice, NulInAnyCaseNamesIt) {
  for (const char* name : {"nul", "NUL", "Nul", "nUl"})
    EXPECT_TRUE(is_null_device_name(name)) << name;
  for (const char* name : {"", "nu", "null", "nul.ico", "./nul", "nul "}) {
    EXPECT_FALSE(is_null_device_name(name)) << name;
  }
}

#if defined(_WIN32)

// UTF-16 and its UTF-8 form, both ways. Lone surrogates, which Windows file names
// may hold, take UTF-8's three-byte form on their own.
struct Text {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

class Utf8RoundTrip : public ::testing::TestWithParam<Text> {};

TEST_P(Utf8RoundTrip, BothWays) {
  const Text& text = GetParam();
  EXPECT_EQ(utf8_from_wide(text.wide.c_str()), text.utf8);
  EXPECT_EQ(wide_from_utf8(text.utf8.c_str()), std::optional<std::wstring>(text.wide));
}

INSTANTIATE_TEST_SUITE_P(
    Platform, Utf8RoundTrip,
    ::testing::Values(Text{"Empty", L"", ""}, Text{"Ascii", L"in.ico", "in.ico"},
                      Text{"TwoBytes", L"ikoni-\u00e4.png", "ikoni-\xC3\xA4.png"},
                      Text{"ThreeBytes", L"\u30A2\u30A4\u30B3\u30F3",
                           "\xE3\x82\xA2\xE3\x82\xA4\xE3\x82\xB3\xE3\x83\xB3"},
                      Text{"LastOfEachLength", L"\u007F\u07FF\uFFFF", "\x7F\xDF\xBF\xEF\xBF\xBF"},
                      Text{"SurrogatePair", L"\xD83D\xDE00.ico", "\xF0\x9F\x98\x80.ico"},
                      Text{"LoneHighSurrogate", L"a\xD800-", "a\xED\xA0\x80-"},
                      Text{"LoneLowSurrogateAtEnd", L"a\xDFFF", "a\xED\xBF\xBF"},
                      Text{"PairBackwards", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"}),
    CaseName());

TEST(Utf8Conversion, MalformedBytesAreRefused) {
  for (const char* bytes :
       {"\x80", "a\xC3", "\xC3(", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFF"}) {
    EXPECT_EQ(wide_from_utf8(bytes), std::nullopt) << ::testing::PrintToString(std::string(bytes));
  }
}

TEST(Utf8Conversion, ArgumentsBecomeUtf8AndEndInANullPointer) {
  std::wstring output = L"\u51FA\u529B.ico";
  std::wstring input = L"in.ico";
  wchar_t* arguments[] = {output.data(), input.data(), nullptr};
  char** converted = utf8_arguments(2, arguments);
  EXPECT_STREQ(converted[0], "\xE5\x87\xBA\xE5\x8A\x9B.ico");
  EXPECT_STREQ(converted[1], "in.ico");
  EXPECT_EQ(converted[2], nullptr);
}

// The UTF-8 form of a path, as tarve's arguments have it.
std::string utf8_of(const fs::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

bool replace(const fs::path& path, const Bytes& bytes) {
  return written(utf8_of(path).c_str(), bytes);
}

const Bytes kOld = {0, 0, 1, 0, 0, 0};
const Bytes kNew = {0, 0, 1, 0, 1, 0, 7, 7, 7};
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Which file a name holds: its volume and its index there ({0, 0} if none).
using FileIdentity = std::pair<DWORD, std::uint64_t>;

FileIdentity identity_at(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &information);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!known) return {};
  return FileIdentity{information.dwVolumeSerialNumber,
                      std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
}

// Files are named in UTF-8 and found by their UTF-16 names, not through the system's
// narrow code page, and both ways they are binary: line ends and Ctrl+Z stay as they are.
TEST(WindowsFiles, NamesOutsideAsciiAreWrittenAndReadInBinary) {
  const auto dir = scratch_dir("platform-names");
  const fs::path name = dir / L"\u30A2\u30A4\u30B3\u30F3-\u00e4.ico";
  const Bytes bytes = {0, 0, 1, 0, '\n', '\r', '\n', 0x1A, '\n'};
  ASSERT_TRUE(replace(name, bytes));
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{name.filename()});
  EXPECT_EQ(read_file(name), bytes);

  std::FILE* file = open_file(utf8_of(name).c_str(), "rb");
  ASSERT_NE(file, nullptr);
  Bytes content(bytes.size() + 1);
  content.resize(std::fread(content.data(), 1, content.size(), file));
  std::fclose(file);
  EXPECT_EQ(content, bytes);

  EXPECT_EQ(open_file((utf8_of(dir) + "\\\xC3.ico").c_str(), "rb"), nullptr);  // not UTF-8
}

TEST(WindowsFiles, AnExistingFileIsReplacedAndKeepsItsAttributes) {
  const auto dir = scratch_dir("platform-replace");
  const fs::path path = dir / "out.ico";
  write_file(path, kOld);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(replace(path, kNew));
  EXPECT_EQ(read_file(path), kNew);
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, DWORD{FILE_ATTRIBUTE_HIDDEN});
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

// A file with a second name is written into itself, so that both names show the new
// content.
TEST(WindowsFiles, AFileWithTwoNamesKeepsThemBoth) {
  const auto dir = scratch_dir("platform-linked");
  write_file(dir / "out.ico", kOld);
  fs::create_hard_link(dir / "out.ico", dir / "other.ico");
  ASSERT_TRUE(replace(dir / "out.ico", kNew));
  EXPECT_EQ(read_file(dir / "out.ico"), kNew);
  EXPECT_EQ(read_file(dir / "other.ico"), kNew);
  EXPECT_EQ(names_in(dir), (std::vector<fs::path>{"other.ico", "out.ico"}));
}

TEST(WindowsFiles, AReadOnlyFileIsNotReplaced) {
  const auto dir = scratch_dir("platform-read-only");
  const fs::path path = dir / "out.ico";
  write_file(path, kOld);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  const bool replaced = replace(path, kNew);
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(read_file(path), kOld);
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

// Another program reads the old file and lets no one write it: the plain open is
// refused, as a plain write's would be, and nothing is written or made.
TEST(WindowsFiles, AFileHeldOpenIsNotReplacedAndNoTemporaryIsLeft) {
  const auto dir = scratch_dir("platform-held-open");
  const fs::path path = dir / "out.ico";
  write_file(path, kOld);
  const HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const bool replaced = replace(path, kNew);
  CloseHandle(reader);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(read_file(path), kOld);
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

// Another program holds the file open and lets others write it but not rename or
// delete it: a plain write succeeds, and so does tarve's, written into the file
// itself, which stays the same file.
TEST(WindowsFiles, AFileThatCannotBeRenamedOverIsWrittenInPlace) {
  const auto dir = scratch_dir("platform-no-rename");
  const fs::path path = dir / "out.ico";
  write_file(path, kOld);
  const FileIdentity before = identity_at(path);
  const HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const bool replaced = replace(path, kNew);
  CloseHandle(holder);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(read_file(path), kNew);
  EXPECT_EQ(identity_at(path), before);
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

TEST(WindowsFiles, ADirectoryOrAMissingOneIsAFailure) {
  const auto dir = scratch_dir("platform-directory");
  fs::create_directory(dir / "out.ico");
  EXPECT_FALSE(replace(dir / "out.ico", kNew));
  EXPECT_TRUE(fs::is_empty(dir / "out.ico"));
  EXPECT_FALSE(replace(dir / "none" / "out.ico", kNew));
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

TEST(WindowsFiles, NulInAnyCaseIsTheNullDevice) {
  const auto dir = scratch_dir("platform-nul");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(written("nul", kNew));
  EXPECT_TRUE(written("NUL", kNew));
  fs::current_path(previous);
  EXPECT_TRUE(names_in(dir).empty());
}

// Whether the file's content is now `bytes`, read through a name that may be longer
// than MAX_PATH.
Bytes read_long(const std::wstring& name) {
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  Bytes content(1 << 16);
  DWORD got = 0;
  ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  CloseHandle(file);
  content.resize(got);
  return content;
}

// A file with one name is replaced by a new file; one with two is written into, so
// that both names show the new content. Either way longer and shorter content
// leaves nothing of the old behind, and nothing but the names is left in the folder.
TEST(WindowsFiles, LongerAndShorterContentReplacesTheOldWhole) {
  const Bytes longer(300, 0x5A);
  for (const bool linked : {false, true}) {
    for (const Bytes* content : {&kOld, &longer, &kNew}) {
      const auto dir = scratch_dir("platform-lengths");
      write_file(dir / "out.ico", Bytes(100, 0x11));
      if (linked) fs::create_hard_link(dir / "out.ico", dir / "other.ico");
      ASSERT_TRUE(replace(dir / "out.ico", *content)) << linked << " " << content->size();
      EXPECT_EQ(read_file(dir / "out.ico"), *content);
      if (linked) {
        EXPECT_EQ(read_file(dir / "other.ico"), *content);
      }
      EXPECT_EQ(names_in(dir).size(), linked ? 2u : 1u);
    }
  }
}

// Removes what NamesLongerThanMaxPathWork makes in `folder`, whose name is too long
// for std::filesystem.
void remove_long_folder(const std::wstring& folder) {
  for (const wchar_t* name : {L"\\out.ico", L"\\in.ico"}) DeleteFileW((folder + name).c_str());
  RemoveDirectoryW(folder.c_str());
  RemoveDirectoryW(folder.substr(0, folder.rfind(L'\\')).c_str());
}

// Names longer than MAX_PATH, absolute and relative, for a new output, a replaced
// one, one written in place and an input.
TEST(WindowsFiles, NamesLongerThanMaxPathWork) {
  const fs::path dir = fs::absolute("scratch") / "platform-long";
  const std::wstring folder = std::wstring(120, L'f') + L"\\" + std::wstring(120, L'g');
  const std::wstring full = L"\\\\?\\" + dir.wstring() + L"\\" + folder;
  remove_long_folder(full);
  scratch_dir("platform-long");
  ASSERT_TRUE(CreateDirectoryW(full.substr(0, full.rfind(L'\\')).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(full.c_str(), nullptr));
  ASSERT_GT(full.size(), std::size_t{MAX_PATH});
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  const std::string relative = utf8_of(fs::path(folder) / "out.ico");
  const std::string absolute = utf8_of(dir / fs::path(folder) / "in.ico");

  EXPECT_TRUE(written(relative.c_str(), kOld));  // a new output
  EXPECT_EQ(read_long(full + L"\\out.ico"), kOld);
  EXPECT_TRUE(written(relative.c_str(), kNew));  // replaced by a new file
  EXPECT_EQ(read_long(full + L"\\out.ico"), kNew);
  ASSERT_TRUE(
      CreateHardLinkW((full + L"\\in.ico").c_str(), (full + L"\\out.ico").c_str(), nullptr));
  EXPECT_TRUE(written(absolute.c_str(), kOld));  // written in place
  EXPECT_EQ(read_long(full + L"\\out.ico"), kOld);

  std::FILE* file = open_file(relative.c_str(), "rb");
  fs::current_path(previous);
  ASSERT_NE(file, nullptr);
  Bytes content(kOld.size() + 1);
  content.resize(std::fread(content.data(), 1, content.size(), file));
  std::fclose(file);
  EXPECT_EQ(content, kOld);
  remove_long_folder(full);
}

// While a file is replaced again and again, each time by a run that holds its lock
// and the handle it was locked through, its name never holds nothing, as a directory
// listing shows (it holds no handle on the file, which could keep a rename out), and
// each time a new, whole file takes its place.
TEST(WindowsFiles, TheNameHoldsAFileAtEveryMoment) {
  const auto dir = scratch_dir("platform-every-moment");
  const fs::path path = dir / "out.ico";
  const Bytes first(100, 0x11);
  const Bytes second(200, 0x22);
  write_file(path, first);
  FileIdentity before = identity_at(path);
  int renewed = 0;
  std::atomic<bool> done{false};
  int missing = 0;
  std::thread lister([&] {
    while (!done) {
      WIN32_FIND_DATAW found{};
      const HANDLE search = FindFirstFileW(path.c_str(), &found);
      if (search == INVALID_HANDLE_VALUE) {
        ++missing;
      } else {
        FindClose(search);
      }
    }
  });
  for (int round = 0; round < 40; ++round) {
    const Bytes& content = round % 2 ? first : second;
    lock_output(utf8_of(path).c_str());
    EXPECT_TRUE(replace(path, content));
    EXPECT_EQ(read_file(path), content);
    const FileIdentity now = identity_at(path);
    if (now != before) ++renewed;
    before = now;
  }
  done = true;
  lister.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(renewed, 40);
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

// The output lock: a mutex named by the file's volume and its ID there, the same
// name in every run, so that runs find each other through it.
std::wstring lock_name_of(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::uint8_t id[16] = {};
  ULONGLONG volume = 0;
  FILE_ID_INFO full{};
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandleEx(file, FileIdInfo, &full, sizeof full)) {
    volume = full.VolumeSerialNumber;
    std::memcpy(id, full.FileId.Identifier, sizeof id);
  } else if (GetFileInformationByHandle(file, &information)) {
    volume = information.dwVolumeSerialNumber;
    const ULONGLONG index = ULONGLONG{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
    std::memcpy(id, &index, sizeof index);
  }
  CloseHandle(file);
  wchar_t name[80];
  std::swprintf(name, 80, L"Global\\tarve-output-%016llx-", volume);
  std::wstring lock = name;
  for (int i = 15; i >= 0; --i) {
    std::swprintf(name, 80, L"%02x", id[i]);
    lock += name;
  }
  return lock;
}

// Whether some thread holds the lock of the file at `path`, asked from a thread of
// its own (a mutex lets the thread that holds it take it again).
bool locked(const fs::path& path) {
  const std::wstring name = lock_name_of(path);
  bool held = false;
  std::thread([&] {
    const HANDLE lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    if (lock == nullptr) return;
    const DWORD waited = WaitForSingleObject(lock, 0);
    held = waited == WAIT_TIMEOUT;
    if (!held) ReleaseMutex(lock);
    CloseHandle(lock);
  }).join();
  return held;
}

// Another run's lock, taken by name and held by a thread of its own until release().
struct OtherRun {
  std::atomic<bool> taken{false};
  std::atomic<bool> released{false};
  std::thread thread;
  explicit OtherRun(const fs::path& path)
      : thread([this, name = lock_name_of(path)] {
          const HANDLE lock = CreateMutexW(nullptr, TRUE, name.c_str());
          taken = true;
          while (!released) Sleep(10);
          ReleaseMutex(lock);
          CloseHandle(lock);
        }) {
    while (!taken) Sleep(10);
  }
  void release() {
    released = true;
    thread.join();
  }
  ~OtherRun() {
    if (thread.joinable()) release();
  }
};

// Runs lock_output in a thread of its own, which then holds the lock (a mutex belongs
// to the thread that took it) until the test ends; finished() tells whether
// lock_output has returned.
struct LockingThread {
  std::atomic<bool> done{false};
  std::atomic<bool> ended{false};
  std::thread thread;
  explicit LockingThread(const fs::path& path)
      : thread([this, name = utf8_of(path)] {
          lock_output(name.c_str());
          done = true;
          while (!ended) Sleep(10);
        }) {}
  ~LockingThread() {
    ended = true;
    if (!done) {
      thread.detach();  // still waiting: the test has failed
    } else {
      thread.join();
    }
  }
  bool finished(int milliseconds) {
    for (int waited = 0; !done && waited < milliseconds; waited += 10) Sleep(10);
    return done;
  }
};

// lock_output waits while another run holds the lock, and holds no handle on the icon
// meanwhile, so that the run before it can put a new file in its place. Once it has
// the lock, it holds it on the file that the name holds then, not on the one it
// first found.
TEST(OutputLock, WaitsWithoutHoldingTheIconOpenAndFollowsTheName) {
  const auto dir = scratch_dir("platform-lock");
  const fs::path path = dir / "out.ico";
  write_file(path, kOld);
  write_file(dir / "new.ico", kNew);
  OtherRun holder(path);
  LockingThread waiting(path);
  EXPECT_FALSE(waiting.finished(300));
  EXPECT_EQ(read_file(path), kOld);
  ASSERT_TRUE(MoveFileExW((dir / "new.ico").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(waiting.finished(100));
  EXPECT_FALSE(locked(path));
  holder.release();
  ASSERT_TRUE(waiting.finished(10000));
  EXPECT_TRUE(locked(path));
  EXPECT_EQ(read_file(path), kNew);
}

// A run that dies holding the lock lets go of it, as the system abandons its mutex.
TEST(OutputLock, ARunThatEndsLetsGoOfIt) {
  const auto dir = scratch_dir("platform-lock-ends");
  const fs::path path = dir / "out.ico";
  write_file(path, kOld);
  {
    LockingThread first(path);
    ASSERT_TRUE(first.finished(10000));
    EXPECT_TRUE(locked(path));
  }
  EXPECT_FALSE(locked(path));
  LockingThread second(path);
  EXPECT_TRUE(second.finished(10000));
}

// The handle that was locked is the one written: where the locked file has been
// given another name and another file put under its own, the locked file gets the
// new icon and the other file is left alone.
TEST(OutputLock, TheFileLockedIsTheFileWritten) {
  const auto dir = scratch_dir("platform-lock-written");
  const fs::path path = dir / "out.ico";
  const Bytes intruder(50, 0x33);
  write_file(path, kOld);
  lock_output(utf8_of(path).c_str());
  ASSERT_TRUE(MoveFileExW(path.c_str(), (dir / "moved.ico").c_str(), 0));
  write_file(path, intruder);
  EXPECT_TRUE(replace(path, kNew));
  EXPECT_EQ(read_file(dir / "moved.ico"), kNew);
  EXPECT_EQ(read_file(path), intruder);
  EXPECT_EQ(names_in(dir), (std::vector<fs::path>{"moved.ico", "out.ico"}));
}

// Where there is no file on a disk to lock, lock_output opens and makes nothing; and
// a run that locked its icon and then failed, writing nothing, leaves it as it was.
TEST(OutputLock, OpensNothingWhereThereIsNoFileToLockAndChangesNothing) {
  const auto dir = scratch_dir("platform-lock-none");
  fs::create_directory(dir / "folder.ico");
  write_file(dir / "icon.ico", kOld);
  const FileIdentity before = identity_at(dir / "icon.ico");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  for (const char* name : {"missing.ico", "folder.ico", "nul", "NUL", "icon.ico"}) {
    LockingThread locking(name);
    EXPECT_TRUE(locking.finished(10000)) << name;
  }
  lock_output("nul");  // lets go of the icon
  fs::current_path(previous);
  EXPECT_EQ(names_in(dir), (std::vector<fs::path>{"folder.ico", "icon.ico"}));
  EXPECT_EQ(read_file(dir / "icon.ico"), kOld);
  EXPECT_EQ(identity_at(dir / "icon.ico"), before);
}

// A named pipe whose reader is waiting is not opened before the inputs are read (an
// open and a close would end the reader's stream), and is opened once, at the end,
// by the write.
TEST(OutputLock, ANamedPipeIsOpenedOnceByTheWrite) {
  const std::wstring name =
      L"\\\\.\\pipe\\tarve-platform-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 0, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const std::string path = utf8_from_wide(name.c_str());
  lock_output(path.c_str());
  EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_PIPE_LISTENING});
  EXPECT_TRUE(written(path.c_str(), kNew));
  Bytes received(kNew.size() + 1);
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(pipe, received.data(), static_cast<DWORD>(received.size()), &got, nullptr));
  received.resize(got);
  EXPECT_EQ(received, kNew);
  CloseHandle(pipe);
}

#else

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

const Bytes kOld = {0, 0, 1, 0, 0, 0};
const Bytes kNew = {0, 0, 1, 0, 1, 0, 7, 7, 7};

// Every way of replacing a file keeps the same promises: the one a run takes where
// the system has unnamed files, the one it takes elsewhere, and the write into the
// old file itself, taken where a new file could not be the same file.
struct Way {
  const char* name;
  Replacement replacement;
};

class ReplaceFile : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override { replace_in_tests_through(GetParam().replacement); }
  void TearDown() override { replace_in_tests_through(Replacement::kAsChosen); }
};

bool replace(const fs::path& path, const Bytes& bytes) {
  return written(path.c_str(), bytes);
}

// Replaces the file in a process whose files may not grow past 4 KiB.
bool replace_limited(const fs::path& path, const Bytes& bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return replace(path, bytes);
}

#if defined(__linux__)
bool set_attribute(const fs::path& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::string attribute_of(const fs::path& path, const char* name) {
  char value[64];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}
#else
bool set_attribute(const fs::path&, const char*, const std::string&) {
  return false;  // not tried elsewhere
}

std::string attribute_of(const fs::path&, const char*) {
  return {};
}
#endif

TEST_P(ReplaceFile, ANewFileGetsTheUsualModeAndNothingElseIsLeft) {
  const auto dir = scratch_dir(std::string("platform-new-") + GetParam().name);
  const mode_t previous = ::umask(027);
  const bool ok = replace(dir / "out.ico", kNew);
  ::umask(previous);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_file(dir / "out.ico"), kNew);
  EXPECT_EQ(mode_of(dir / "out.ico"), 0640u);
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

TEST_P(ReplaceFile, AReplacedFileKeepsItsModeAndExtendedAttributes) {
  const auto dir = scratch_dir(std::string("platform-keep-") + GetParam().name);
  const fs::path out = dir / "out.ico";
  write_file(out, kOld);
  ::chmod(out.c_str(), 0604);
  const bool attributes = set_attribute(out, "user.origin", "drawn");
  ASSERT_TRUE(replace(out, kNew));
  EXPECT_EQ(read_file(out), kNew);
  EXPECT_EQ(mode_of(out), 0604u);
  if (attributes) {
    EXPECT_EQ(attribute_of(out, "user.origin"), "drawn");
  }
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

TEST_P(ReplaceFile, AFileWithTwoNamesKeepsThemBoth) {
  const auto dir = scratch_dir(std::string("platform-linked-") + GetParam().name);
  write_file(dir / "out.ico", kOld);
  fs::create_hard_link(dir / "out.ico", dir / "other.ico");
  ASSERT_TRUE(replace(dir / "out.ico", kNew));
  EXPECT_EQ(read_file(dir / "out.ico"), kNew);
  EXPECT_EQ(read_file(dir / "other.ico"), kNew);
  EXPECT_EQ(fs::hard_link_count(dir / "out.ico"), 2u);
}

TEST_P(ReplaceFile, ShorterContentLeavesNoOldBytesBehind) {
  const auto dir = scratch_dir(std::string("platform-shorter-") + GetParam().name);
  write_file(dir / "out.ico", Bytes(100, 0x11));
  ASSERT_TRUE(replace(dir / "out.ico", kOld));
  EXPECT_EQ(read_file(dir / "out.ico"), kOld);
}

TEST_P(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const auto dir = scratch_dir(std::string("platform-fail-") + GetParam().name);
  write_file(dir / "out.ico", kOld);
  const Bytes large(64 * 1024, 0x5A);
  // In a child process whose files may not grow past 4 KiB: the write fails half way.
  EXPECT_EXIT(std::exit(replace_limited(dir / "out.ico", large) ? 0 : 3),
              ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(read_file(dir / "out.ico"), kOld);
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

TEST_P(ReplaceFile, ANameOfTheLongestLengthIsReplaced) {
  const auto dir = scratch_dir(std::string("platform-long-") + GetParam().name);
  const fs::path out = dir / (std::string(251, 'a') + ".ico");  // 255 bytes, NAME_MAX
  write_file(out, kOld);
  ASSERT_TRUE(replace(out, kNew));
  EXPECT_EQ(read_file(out), kNew);
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{out.filename()});
}

// A signal whose default action ends the process, arriving in the middle of a large
// write, ends it only once the icon is whole, old or new, with nothing beside it.
TEST_P(ReplaceFile, ASignalMidWayLeavesTheOldOrTheNewIconAndNothingElse) {
  const auto dir = scratch_dir(std::string("platform-signal-") + GetParam().name);
  const fs::path out = dir / "out.ico";
  write_file(out, kOld);
  const Bytes large(32 << 20, 0x5A);
  const Replacement way = GetParam().replacement;
  EXPECT_EXIT(
      {
        replace_in_tests_through(way);
        ::ualarm(2000, 0);  // SIGALRM, whose default action ends the process
        replace(out, large);
        ::pause();
      },
      ::testing::KilledBySignal(SIGALRM), "");
  const Bytes now = read_file(out);
  EXPECT_TRUE(now == kOld || now == large) << now.size() << " bytes";
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

INSTANTIATE_TEST_SUITE_P(Platform, ReplaceFile,
                         ::testing::Values(Way{"AsARunChooses", Replacement::kAsChosen},
                                           Way{"ThroughANamedFile", Replacement::kNamedFile},
                                           Way{"InPlace", Replacement::kInPlace}),
                         CaseName());

// A run started under nohup ignores SIGHUP; holding the signals while a new file has a
// name must not leave it able to end the run once the file is in place.
TEST(ReplaceFile, SignalsThatWereIgnoredStayIgnored) {
  const auto dir = scratch_dir("platform-ignored");
  write_file(dir / "out.ico", kOld);
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        replace_in_tests_through(Replacement::kNamedFile);
        const bool replaced = replace(dir / "out.ico", kNew);
        struct sigaction action {};
        ::sigaction(SIGHUP, nullptr, &action);
        std::exit(replaced && action.sa_handler == SIG_IGN ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(dir / "out.ico"), kNew);
}

TEST(ReplaceFile, ALinkStaysALinkToTheReplacedFile) {
  const auto dir = scratch_dir("platform-link");
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "icon.ico", kOld);
  fs::create_symlink("real/icon.ico", dir / "step.ico");
  fs::create_symlink(dir / "step.ico", dir / "out.ico");  // a chain: absolute, then relative
  ASSERT_TRUE(written((dir / "out.ico").c_str(), kNew));
  EXPECT_TRUE(fs::is_symlink(dir / "out.ico"));
  EXPECT_TRUE(fs::is_symlink(dir / "step.ico"));
  EXPECT_EQ(read_file(dir / "real" / "icon.ico"), kNew);
  EXPECT_EQ(names_in(dir / "real"), std::vector<fs::path>{"icon.ico"});
}

TEST(ReplaceFile, ALinkToNothingCreatesItsTarget) {
  const auto dir = scratch_dir("platform-dangling");
  fs::create_symlink("made.ico", dir / "out.ico");
  ASSERT_TRUE(written((dir / "out.ico").c_str(), kNew));
  EXPECT_TRUE(fs::is_symlink(dir / "out.ico"));
  EXPECT_EQ(read_file(dir / "made.ico"), kNew);
}

TEST(ReplaceFile, DevicesAreWrittenDirectly) {
  EXPECT_TRUE(written("/dev/null", kNew));
  EXPECT_FALSE(written("/dev/full", kNew));
  const auto dir = scratch_dir("platform-nul");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(written("NUL", kNew));
  fs::current_path(previous);
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(ReplaceFile, ANewOutputThatCannotBeWrittenWholeIsRemoved) {
  const auto dir = scratch_dir("platform-new-fails");
  const Bytes large(64 * 1024, 0x5A);
  EXPECT_EXIT(std::exit(replace_limited(dir / "out.ico", large) ? 0 : 3),
              ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(names_in(dir).empty());
}

// A child process that takes the output's lock, tells the parent through a pipe once
// it has it, and holds it until the parent closes its end of a second pipe. The
// parent's lock descriptor `holder` is closed in the child, which would otherwise
// share the parent's lock.
struct LockingChild {
  pid_t pid = -1;
  int locked = -1;  // readable once the child has the lock
  int release = -1;
};

LockingChild start_locking_child(const fs::path& path, int holder) {
  int locked[2];
  int release[2];
  if (::pipe(locked) != 0 || ::pipe(release) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(holder);
    ::close(locked[0]);
    ::close(release[1]);
    lock_output(path.c_str());
    char byte = 1;
    if (::write(locked[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  return {pid, locked[0], release[1]};
}

// Whether the child reports the lock taken within `milliseconds`.
bool child_locks_within(const LockingChild& child, int milliseconds) {
  pollfd ready{child.locked, POLLIN, 0};
  return ::poll(&ready, 1, milliseconds) == 1;
}

void end_child(const LockingChild& child) {
  ::close(child.release);
  ::close(child.locked);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// Opens `path` for what a lock of `type` needs (reading or writing) and tries to take
// that open-file-description lock on the whole file; -1 in `fd` if it cannot be opened.
struct Locker {
  int fd;
  bool locked;
};

Locker try_lock(const fs::path& path, short type) {
  const int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_WRONLY);
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return {fd, fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0};
}

// A lock of `type` on the whole of `path`, held through the returned descriptor; the
// kernel frees it when that is closed.
int hold_lock(const fs::path& path, short type) {
  const Locker locker = try_lock(path, type);
  EXPECT_TRUE(locker.locked);
  return locker.fd;
}

// Whether someone else holds a write lock on the file that `path` names now.
bool locked_by_another(const fs::path& path) {
  const Locker locker = try_lock(path, F_WRLCK);
  ::close(locker.fd);
  return !locker.locked;
}

TEST(LockOutput, ARunWaitsWhileAWriterHoldsTheLockAndNoLonger) {
  const auto dir = scratch_dir("platform-lock-writer");
  write_file(dir / "out.ico", kOld);
  const int holder = hold_lock(dir / "out.ico", F_WRLCK);
  const LockingChild child = start_locking_child(dir / "out.ico", holder);
  EXPECT_FALSE(child_locks_within(child, 200));
  ::close(holder);
  EXPECT_TRUE(child_locks_within(child, 5000));
  EXPECT_TRUE(locked_by_another(dir / "out.ico"));
  end_child(child);
}

// Someone who may only read the icon must not be able to make a run wait.
TEST(LockOutput, AReadersLockDoesNotMakeARunWait) {
  const auto dir = scratch_dir("platform-lock-reader");
  write_file(dir / "out.ico", kOld);
  const int reader = hold_lock(dir / "out.ico", F_RDLCK);
  const LockingChild child = start_locking_child(dir / "out.ico", reader);
  EXPECT_TRUE(child_locks_within(child, 5000));
  end_child(child);
  ::close(reader);
}

// The holder puts a new icon in place under the name and lets go of the old file's
// lock: the waiting run must then hold the lock of the file that the name holds.
TEST(LockOutput, AWaitingRunLocksTheIconThatTheHolderPutInPlace) {
  const auto dir = scratch_dir("platform-lock-moved");
  write_file(dir / "out.ico", kOld);
  const int holder = hold_lock(dir / "out.ico", F_WRLCK);
  const LockingChild child = start_locking_child(dir / "out.ico", holder);
  EXPECT_FALSE(child_locks_within(child, 100));
  write_file(dir / "new.ico", kNew);
  fs::rename(dir / "new.ico", dir / "out.ico");
  ::close(holder);
  EXPECT_TRUE(child_locks_within(child, 5000));
  EXPECT_TRUE(locked_by_another(dir / "out.ico"));
  end_child(child);
}

TEST(LockOutput, AMissingOutputIsNeitherLockedNorMade) {
  const auto dir = scratch_dir("platform-lock-missing");
  lock_output((dir / "out.ico").c_str());
  EXPECT_TRUE(names_in(dir).empty());
}

// The file a run locks is the file it reads as its first input and the file it writes,
// even where a folder on the path is moved aside and another put in its place between
// the lock and the write: the write must not follow the name elsewhere.
TEST(LockOutput, TheLockedFileIsTheOneReadAndWritten) {
  const auto dir = scratch_dir("platform-lock-written");
  const Bytes other = {0, 0, 1, 0, 0, 0, 9};
  fs::create_directory(dir / "web");
  write_file(dir / "web" / "out.ico", kOld);
  const fs::path output = dir / "web" / "out.ico";
  lock_output(output.c_str());
  fs::rename(dir / "web", dir / "web.old");
  fs::create_directory(dir / "web");
  write_file(output, other);

  std::FILE* input = open_file(output.c_str(), "rb");
  ASSERT_NE(input, nullptr);
  Bytes read(16);
  read.resize(std::fread(read.data(), 1, read.size(), input));
  std::fclose(input);
  EXPECT_EQ(read, kOld);

  ASSERT_TRUE(written(output.c_str(), kNew));
  EXPECT_EQ(read_file(dir / "web.old" / "out.ico"), kNew);
  EXPECT_EQ(read_file(output), other);
  EXPECT_EQ(names_in(dir / "web.old"), std::vector<fs::path>{"out.ico"});
}

// A named pipe whose reader is already waiting is opened once, by the write: an open
// for the lock would end the reader's stream before any byte reached it.
TEST(LockOutput, APipesReaderGetsTheWholeIcon) {
  const auto dir = scratch_dir("platform-lock-pipe");
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  int counted[2];
  ASSERT_EQ(::pipe(counted), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::alarm(10);
    const int fd = ::open(pipe.c_str(), O_RDONLY);
    long total = 0;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) total += got;
    ::_exit(::write(counted[1], &total, sizeof total) == sizeof total ? 0 : 3);
  }
  ::close(counted[1]);
  EXPECT_EXIT(
      {
        ::alarm(10);        // an open that waits for a reader that has gone
        ::usleep(100'000);  // the reader waits in its open by now
        lock_output(pipe.c_str());
        ::usleep(100'000);  // the inputs are read
        std::exit(written(pipe.c_str(), kNew) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  long total = -1;
  EXPECT_EQ(::read(counted[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, static_cast<long>(kNew.size()));
  ::close(counted[0]);
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
}

// A plain open creates the target of a link to nothing; a run whose write then fails
// must leave that target uncreated, as it leaves a new output.
TEST(ReplaceFile, AFailedWriteThroughALinkToNothingMakesNothing) {
  const auto dir = scratch_dir("platform-dangling-fails");
  fs::create_symlink("made.ico", dir / "out.ico");
  const Bytes large(64 * 1024, 0x5A);
  EXPECT_EXIT(std::exit(replace_limited(dir / "out.ico", large) ? 0 : 3),
              ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(names_in(dir), std::vector<fs::path>{"out.ico"});
}

TEST(ReplaceFile, AMissingDirectoryIsAFailure) {
  const auto dir = scratch_dir("platform-missing");
  EXPECT_FALSE(written((dir / "none" / "out.ico").c_str(), kNew));
}

#endif

}  // namespace
