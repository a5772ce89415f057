#include "common/platform/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/platform/fresh_temp_dir.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::os {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::WriteFileBytes;
using test::ScopedTempDir;

// A folder with an "outside" file next to the folder the tests work in.
class FsTest : public ::testing::Test {
 protected:
  FsTest() : base_(dir_.path().string() + "/base") {
    dir_.Write("outside/victim", "keep me");
    dir_.Write("base/file.txt", "f");
    fs::create_directories(base_ + "/real/sub");
    // Two links lead to the outside folder, one directly in the base and one a level down, so that
    // a check of only the first component would be noticed.
    fs::create_directory_symlink(dir_.path() / "outside", base_ + "/link");
    fs::create_directory_symlink(dir_.path() / "outside", base_ + "/real/inner_link");
    fs::create_symlink(dir_.path() / "nowhere", base_ + "/dangle");
  }
  std::string Victim() const { return ReadFileBytes(dir_.path() / "outside/victim"); }

  // base_ is built from dir_, and members are initialised in the order of declaration, so dir_
  // must stay first.
  ScopedTempDir dir_;
  const std::string base_;
};

TEST_F(FsTest, CreateFreshFileReplacesWhatStandsThereWithoutFollowing) {
  fs::create_symlink(dir_.path() / "outside/victim", base_ + "/to_victim");
  dir_.Write("base/old", "old content");
  // The four names stand for a free name, a plain file, a link to a file and a dangling link. Each
  // must end as an empty regular file.
  for (const char* name : {"new", "old", "to_victim", "dangle"}) {
    SCOPED_TRACE(name);
    const std::string path = base_ + "/" + name;
    CreateFreshFile(path);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  EXPECT_EQ(Victim(), "keep me");
  // Had the dangling link been followed, creating the file would have made its target.
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));

  // A folder is not ours to remove; a NUL would cut the name.
  EXPECT_THROW(CreateFreshFile(base_ + "/real"), IoError);
  EXPECT_TRUE(fs::is_directory(base_ + "/real/sub"));
  // The length 11 counts nine characters of "/file.txt", the NUL and the x. Without it the string
  // would end at the NUL and name the real file.
  EXPECT_THROW(CreateFreshFile(base_ + std::string("/file.txt\0x", 11)), IoError);
  EXPECT_EQ(ReadFileBytes(base_ + "/file.txt"), "f");
}

TEST_F(FsTest, FoldersAreRealOnlyWithoutLinksOrFilesOnTheWay) {
  struct Case {
    std::string relative;
    bool want;
  };
  const Case cases[] = {
      {"x", true},
      {"real/x", true},
      {"real/sub/x", true},
      {"real//./sub/x", true},
      {"missing/deeper/x", true},
      {"real/missing/x", true},
      {"link", true},  // the file itself may be a link: rename replaces it
      {"link/x", false},
      {"link/missing/x", false},
      {"real/inner_link/x", false},
      {"dangle/x", false},
      {"file.txt/x", false},
      {"real/../x", false},
      {"missing/../../x", false},
      {"real/..", false},
      {std::string("real\0/x", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // A base with and without its trailing slash must give the same answer.
    EXPECT_EQ(FoldersAreReal(base_ + "/", c.relative), c.want);
    EXPECT_EQ(FoldersAreReal(base_, c.relative), c.want);
  }
  // The base itself may be reached through a link.
  fs::create_directory_symlink(base_, dir_.path() / "base_link");
  EXPECT_TRUE(FoldersAreReal((dir_.path() / "base_link/").string(), "real/sub/x"));
  EXPECT_FALSE(FoldersAreReal((dir_.path() / "base_link/").string(), "link/x"));
}

TEST_F(FsTest, IdentityFollowsLinksAndTellsFilesApart) {
  fs::create_directory_symlink(base_, dir_.path() / "base_link");
  const auto direct = IdentityOf(base_ + "/file.txt");
  ASSERT_TRUE(direct.has_value());
  // The same file reached directly and through a linked folder has one identity.
  EXPECT_EQ(IdentityOf((dir_.path() / "base_link/file.txt").string()), direct);
  EXPECT_NE(IdentityOf((dir_.path() / "outside/victim").string()), direct);
  EXPECT_FALSE(IdentityOf(base_ + "/missing").has_value());
  EXPECT_FALSE(IdentityOf(base_ + "/dangle").has_value());
  EXPECT_FALSE(IdentityOf(base_ + std::string("/file.txt\0x", 11)).has_value());
}

TEST_F(FsTest, NewFileModeFromItsContentAndTheUmask) {
  struct Case {
    std::string content;
    mode_t umask_bits;
    mode_t want;
  };
  // The wanted modes are the base mode less the umask: 0755 with 077 gives 0700, and 0644 with 027
  // gives 0640. "\x7F" "EL" is one byte short of the magic number.
  const Case cases[] = {
      {std::string("\x7F" "ELF\x02\x01\x01\0", 8), 022, 0755},
      {"#!/bin/sh\necho hi\n", 022, 0755},
      {"#!", 022, 0755},
      {"#not a script", 022, 0644},
      {"ELF but no magic", 022, 0644},
      {"\x7F" "EL", 022, 0644},
      {"", 022, 0644},
      {"#!/bin/sh\n", 077, 0700},
      {"plain", 027, 0640},
  };
  // The umask belongs to the whole process, so the old one is put back after the loop for the
  // tests that follow.
  const mode_t saved = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    umask(c.umask_bits);
    const fs::path file = dir_.Write("new_file", c.content);
    // Starts from 0600, a mode that no case expects, so a call that changes nothing cannot pass.
    fs::permissions(file, fs::perms(0600));
    SetModeForNewFile(file.string());
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.want);
  }
  umask(saved);
  EXPECT_THROW(SetModeForNewFile(base_ + "/missing"), IoError);
}

// Links to files count as files; links to folders, dangling links, special
// files and dot names do not. Names come as the bytes on the disk.
TEST_F(FsTest, VisibleFilesAreRegularFilesOrLinksToThem) {
  dir_.Write("base/.hidden", "h");
  dir_.Write("base/\xFFname", "not UTF-8");
  fs::create_symlink(base_ + "/file.txt", base_ + "/to_file");
  fs::create_symlink(base_ + "/file.txt", base_ + "/.to_file");
  ASSERT_EQ(mkfifo((base_ + "/fifo").c_str(), 0600), 0);
  std::vector<std::string> names = VisibleFilesIn(base_ + "/");
  // The listing has no fixed order. After sorting, the name with \xFF comes last because
  // std::string compares bytes as unsigned.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file.txt", "to_file", "\xFFname"}));

  EXPECT_TRUE(VisibleFilesIn(base_ + "/missing/").empty());
  EXPECT_TRUE(VisibleFilesIn(base_ + "/file.txt/").empty());
  EXPECT_TRUE(VisibleFilesIn(base_ + std::string("/\0real/", 7)).empty());
}

// A working folder is removed once the process that made it is gone (a
// killed publish), never while it runs, and a planted link is not followed.
// Whatever is planted at the lock's name, the lock is taken on a real file
// and a second taker is kept out; a link's target is left alone. A folder
// that is not empty cannot be cleared: the lock is refused, never skipped.
TEST_F(FsTest, LockIsTakenWhateverStandsAtItsName) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"link to a file", [&](const std::string& at) { fs::create_symlink(dir_.path() / "outside/victim", at); }},
      {"link to a folder", [&](const std::string& at) { fs::create_directory_symlink(dir_.path() / "outside", at); }},
      {"dangling link", [&](const std::string& at) { fs::create_symlink(dir_.path() / "nowhere", at); }},
      {"empty folder", [](const std::string& at) { fs::create_directory(at); }},
      {"FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = base_ + "/.lock";
    c.plant(at);
    {
      auto lock = FileLock::Take(InsideFolder::Open(base_, "", false), ".lock");
      ASSERT_TRUE(lock.has_value());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
      EXPECT_FALSE(FileLock::Take(InsideFolder::Open(base_, "", false), ".lock").has_value());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    EXPECT_EQ(Victim(), "keep me");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "outside"));
  }
  fs::create_directories(base_ + "/.lock/inside");
  EXPECT_THROW(FileLock::Take(InsideFolder::Open(base_, "", false), ".lock"), IoError);
  EXPECT_TRUE(fs::is_directory(base_ + "/.lock/inside"));
}

TEST(FreshTempDirTest, LeftOverFoldersOfEndedProcessesAreRemoved) {
  ScopedTempDir temp;
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", temp.path().c_str(), 1);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);  // an id no process runs under now

  const fs::path dead = temp.path() / ("tide-sig-" + std::to_string(child) + "-1");
  fs::create_directories(dead / "sub");
  WriteFileBytes((dead / "sub" / "x.sig").string(), "x");
  const fs::path outside = temp.path() / "outside";
  fs::create_directory(outside);
  WriteFileBytes((outside / "keep").string(), "keep");
  const fs::path link = temp.path() / ("tide-sig-" + std::to_string(child) + "-2");
  fs::create_directory_symlink(outside, link);
  const fs::path other = temp.path() / ("tide-dry-run-" + std::to_string(child) + "-3");
  fs::create_directory(other);
  // Inside a dead folder, a link is removed as itself, never followed.
  fs::create_directory_symlink(outside, dead / "sub" / "out");
  // Another user's folder of the same form (as root, nobody's) stays.
  const fs::path theirs = temp.path() / ("tide-sig-" + std::to_string(child) + "-4");
  fs::create_directories(theirs);
  WriteFileBytes((theirs / "their.sig").string(), "t");
  const bool chowned = geteuid() == 0 && chown(theirs.c_str(), 65534, 65534) == 0;
  {
    FreshTempDir mine("tide-sig-");
    FreshTempDir::RemoveLeftOver("tide-sig-");
    EXPECT_TRUE(fs::is_directory(mine.path())) << "its maker still runs";
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFileBytes((outside / "keep").string()), "keep");
    EXPECT_TRUE(fs::is_directory(other)) << "another prefix";
    EXPECT_EQ(fs::exists(theirs / "their.sig"), chowned) << "another user's";
  }
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace tide::os
