// The file-system services on Windows. Links cannot be made under wine, so
// the reparse-point cases are left to a real Windows; files, folders, names
// and identities are checked here.
#include "common/platform/fs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"
#include "common/base/text.h"

namespace tide::os {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScopedTempDir;

// What the sync pass does with a file (made fresh, put in place, removed)
// reaches names a plain Win32 path cannot, in folders deeper than MAX_PATH;
// and a lock is taken whatever stands at its name, a folder that is not
// empty excepted.
TEST(FsWin32Test, InsideFolderReachesOddNamesAndDeepFolders) {
  ScopedTempDir dir;
  const std::string deep = std::string(120, 'd') + "\\" + std::string(120, 'e') + "\\x.";
  const InsideFolder folder = InsideFolder::Open(text::FromPath(dir.path()), deep, true);
  for (const std::string name : {"con.txt", "a.", "b ", "aux"}) {
    SCOPED_TRACE(name);
    std::FILE* part = folder.CreateFresh(".tide~part");
    ASSERT_EQ(std::fwrite(name.data(), 1, name.size(), part), name.size());
    std::fclose(part);
    folder.Replace(".tide~part", name, "");
    EXPECT_EQ(folder.KindOf(name), InsideFolder::Kind::kFile);
    std::FILE* back = folder.OpenExisting(name, "rb");
    char bytes[16] = {};
    EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, back), name.size());
    std::fclose(back);
    EXPECT_EQ(std::string(bytes), name);
    EXPECT_TRUE(folder.Remove(name));
    EXPECT_EQ(folder.KindOf(name), InsideFolder::Kind::kMissing);
  }

  ASSERT_TRUE(fs::create_directory(dir.path() / ".lock"));
  {
    auto lock = FileLock::Take(InsideFolder::Open(text::FromPath(dir.path()), "", false), ".lock");
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(fs::is_regular_file(dir.path() / ".lock"));
    EXPECT_FALSE(FileLock::Take(InsideFolder::Open(text::FromPath(dir.path()), "", false), ".lock"));
  }
  dir.Write(".lock/inside", "i");
  EXPECT_THROW(FileLock::Take(InsideFolder::Open(text::FromPath(dir.path()), "", false), ".lock"),
               IoError);
}

TEST(FsWin32Test, CreateFreshFileReplacesAFileButNeverAFolder) {
  ScopedTempDir dir;
  const fs::path old_file = dir.Write("old.part", "old content");
  SetFileAttributesW(old_file.c_str(), FILE_ATTRIBUTE_READONLY);
  CreateFreshFile(text::FromPath(old_file));
  EXPECT_EQ(ReadFileBytes(old_file), "");
  const std::string fresh = text::FromPath(dir.path() / text::ToPath("\xE5\x8A\x9F.part"));
  CreateFreshFile(fresh);
  EXPECT_TRUE(fs::is_regular_file(text::ToPath(fresh)));

  fs::create_directories(dir.path() / "folder" / "sub");
  EXPECT_THROW(CreateFreshFile(text::FromPath(dir.path() / "folder")), IoError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "sub"));
  EXPECT_THROW(CreateFreshFile(text::FromPath(dir.path()) + std::string("\\x\0y", 4)), IoError);
}

TEST(FsWin32Test, FoldersAreRealOnlyWithoutFilesOrDotDotOnTheWay) {
  ScopedTempDir dir;
  fs::create_directories(dir.path() / "real" / "sub");
  dir.Write("file.txt", "f");
  const std::string base = text::FromPath(dir.path()) + "\\";
  struct Case {
    std::string relative;
    bool want;
  };
  const Case cases[] = {
      {"x", true},           {"real\\x", true},        {"real/sub\\x", true},
      {"real\\\\.\\sub\\x", true}, {"missing\\deeper\\x", true}, {"file.txt\\x", false},
      {"real\\..\\x", false}, {"real\\..", false},     {std::string("real\0\\x", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(FoldersAreReal(base, c.relative), c.want);
  }
}

TEST(FsWin32Test, IdentityNamesTheFileWhateverPathReachesIt) {
  ScopedTempDir dir;
  const fs::path a = dir.Write("a.exe", "a");
  const fs::path b = dir.Write("b.exe", "b");
  const fs::path hard = dir.path() / "hard.exe";
  ASSERT_TRUE(CreateHardLinkW(hard.c_str(), a.c_str(), nullptr));
  const auto id_a = IdentityOf(text::FromPath(a));
  ASSERT_TRUE(id_a.has_value());
  EXPECT_EQ(IdentityOf(text::FromPath(hard)), id_a);
  EXPECT_EQ(IdentityOf(text::FromPath(dir.path()) + "\\A.EXE"), id_a);  // letter case
  EXPECT_NE(IdentityOf(text::FromPath(b)), id_a);
  EXPECT_FALSE(IdentityOf(text::FromPath(dir.path() / "missing.exe")).has_value());
}

// Hidden, system and folder entries are left out (the window test shows
// it); a read-only or archived file is as visible as any other. (Dot names
// are no test case: wine marks them hidden, Windows does not.)
TEST(FsWin32Test, VisibleFilesKeepReadOnlyAndArchivedFiles) {
  ScopedTempDir dir;
  const fs::path fixed = dir.Write("fixed.dll", "f");
  const fs::path archived = dir.Write("archived.dat", "a");
  dir.Write("sub\\inner.dll", "i");
  SetFileAttributesW(fixed.c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(archived.c_str(), FILE_ATTRIBUTE_ARCHIVE);
  std::vector<std::string> names = VisibleFilesIn(text::FromPath(dir.path()) + "\\");
  SetFileAttributesW(fixed.c_str(), FILE_ATTRIBUTE_NORMAL);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"archived.dat", "fixed.dll"}));
  EXPECT_TRUE(VisibleFilesIn(text::FromPath(dir.path() / "missing") + "\\").empty());
}

// A file being read or written stays free for others to rename and delete;
// and a missing file to read says so through errno.
TEST(FsWin32Test, OpenStreamLeavesOthersRenameAndDelete) {
  ScopedTempDir dir;
  for (const char* mode : {"rb", "wb", "ab"}) {
    SCOPED_TRACE(mode);
    const fs::path file = dir.Write("held.bin", "content");
    std::FILE* stream = OpenFileStream(file, mode);
    ASSERT_NE(stream, nullptr);
    const fs::path moved = dir.path() / "moved.bin";
    EXPECT_TRUE(MoveFileExW(file.c_str(), moved.c_str(), 0)) << GetLastError();
    EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
    std::fclose(stream);
    EXPECT_FALSE(fs::exists(moved));
  }
  errno = 0;
  EXPECT_EQ(OpenFileStream(dir.path() / "missing.bin", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FsWin32Test, OpenStreamReadsWritesAndAppends) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / text::ToPath("\xE5\x8A\x9F.bin");  // 功
  std::FILE* out = OpenFileStream(file, "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("one\n", out);
  std::fclose(out);
  out = OpenFileStream(file, "ab");
  ASSERT_NE(out, nullptr);
  std::fputs("two\n", out);
  std::fclose(out);
  std::FILE* in = OpenFileStream(file, "rb");
  ASSERT_NE(in, nullptr);
  char buffer[32] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer, in);
  std::fclose(in);
  EXPECT_EQ(std::string(buffer, n), "one\ntwo\n");  // bytes as written: no CR added
  out = OpenFileStream(file, "wb");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  EXPECT_EQ(ReadFileBytes(file), "");
}

}  // namespace
}  // namespace tide::os
