// The AuditList on POSIX: links to files, folders and nowhere, names holding
// line breaks, unreadable files and folders (run as an unprivileged user), a
// file deleted while the walk runs (inotify), and the walk order checked
// against a list built with readdir. The cases every platform shares are in
// audit_list_test.cpp.
#include "common/release/audit_list.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/release/audit_list_test_helpers.h"
#include "common/release/md5.h"
#include "common/release/md5_lanes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::DigestOfBytes;
using test::List;
using test::ScopedTempDir;

constexpr char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";

// The list as it should be, built apart from the code under test: readdir
// order, lstat/stat for the kinds, whole-file reads for the digests.
void ExpectedList(const std::string& folder_text, const std::vector<std::string>& leave_out,
                  std::string& out) {
  DIR* dir = opendir(folder_text.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder_text + name;
    struct stat link_info, info;
    lstat(path.c_str(), &link_info);
    const bool reachable = stat(path.c_str(), &info) == 0;
    const bool is_dir = reachable && S_ISDIR(info.st_mode);
    if (S_ISLNK(link_info.st_mode) && (is_dir || !reachable)) continue;
    if (is_dir) {
      ExpectedList(path + "/", leave_out, out);
    } else if (std::find(leave_out.begin(), leave_out.end(), name) == leave_out.end()) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out += path + "\t" + DigestOfBytes(bytes) + "\r\n";
    }
  }
  closedir(dir);
}

// Sub-folders walked where met, hidden files, empty files, names left out
// at every depth with letter case counting, links to folders and links that
// point nowhere skipped, and links to files listed with their target's digest.
TEST(GetFileListTest, WalkOrderAndNamesLeftOut) {
  ScopedTempDir dir;
  const std::vector<std::string> leave_out = {"PROG.MD5", "local_PROG.MD5", "user.cfg"};
  for (const char* name : {"a.exe", "b.dll", "PROG.MD5", "local_PROG.MD5", "user.cfg",
                           "prog.md5", ".hidden", "sub/x.dll", "sub/user.cfg",
                           "sub/deeper/PROG.MD5", "sub/deeper/y", "sub/.h/z", "zz/ä名.txt",
                           "user.cfg.bak"}) {
    dir.Write(fs::path("Prog") / name, name);
  }
  dir.Write("Prog/empty.bin", "");
  dir.Write("Prog/zz/user.cfg/inside", "i");  // a folder of a left-out name is walked
  dir.Write("target.txt", "target");
  fs::create_symlink(dir.path() / "target.txt", dir.path() / "Prog/link.txt");
  fs::create_directory_symlink(dir.path() / "Prog/sub", dir.path() / "Prog/loop");
  fs::create_symlink(dir.path() / "gone.txt", dir.path() / "Prog/dangling");
  fs::create_symlink("self_loop", dir.path() / "Prog/sub/self_loop");

  const std::string folder = (dir.path() / "Prog").string() + "/";
  std::string want;
  ExpectedList(folder, leave_out, want);
  const std::string got = List(folder, leave_out);
  EXPECT_EQ(got, want);

  EXPECT_EQ(got.find("user.cfg\t"), std::string::npos);
  EXPECT_EQ(got.find("/PROG.MD5\t"), std::string::npos);
  EXPECT_EQ(got.find("/loop/"), std::string::npos);
  EXPECT_NE(got.find(folder + "prog.md5\t"), std::string::npos);
  EXPECT_NE(got.find(folder + "zz/user.cfg/inside\t"), std::string::npos);
  EXPECT_NE(got.find(folder + "empty.bin\t" + kEmptyDigest + "\r\n"), std::string::npos);
  EXPECT_NE(got.find(folder + "link.txt\t" + DigestOfBytes("target") + "\r\n"), std::string::npos);
  EXPECT_NE(got.find(folder + "sub/.h/z\t"), std::string::npos);
  EXPECT_EQ(got.find("dangling"), std::string::npos);
  EXPECT_EQ(got.find("self_loop"), std::string::npos);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 12);
}

// A name holding CR or LF would split its line (and could forge another):
// a list to publish stops at it, naming it, with the lines before it kept;
// the updater's list leaves it out.
TEST(GetFileListTest, NamesWithLineBreaks) {
  for (const char* odd : {"a\nb", "c\r", "\n/etc/passwd", "dir\r\n/f"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(odd)));
    ScopedTempDir dir;
    dir.Write("Prog/good", "g");
    dir.Write(fs::path("Prog") / odd, "odd");
    const std::string folder = (dir.path() / "Prog").string() + "/";
    const std::string good_line = folder + "good\t" + DigestOfBytes("g") + "\r\n";

    std::ostringstream kept;
    GetFileList(folder, {}, kept, LineBreakNames::kLeaveOut);
    EXPECT_EQ(kept.str(), good_line);

    std::ostringstream refused;
    try {
      GetFileList(folder, {}, refused, 1);
      ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
      std::string visible = odd;
      for (size_t at; (at = visible.find_first_of("\r\n")) != std::string::npos;) {
        visible.replace(at, 1, visible[at] == '\r' ? "\\r" : "\\n");
      }
      EXPECT_NE(std::string(error.what()).find(folder + visible), std::string::npos)
          << error.what();
    }
    // Whatever the order of the entries, only whole lines of good files came out.
    EXPECT_TRUE(refused.str().empty() || refused.str() == good_line) << refused.str();
  }
}

// Runs `body` in a child process as an unprivileged user, so that file
// modes are obeyed even when the tests run as root; returns what it wrote.
template <typename Body>
std::string RunAsNobody(Body body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const std::string text = body();
    if (write(pipe_fds[1], text.data(), text.size()) < 0) _exit(4);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST(GetFileListTest, UnreadableSubFolderAddsNothing) {
  ScopedTempDir dir;
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  dir.Write("Prog/a", "a");
  dir.Write("Prog/locked/secret", "s");
  for (const char* name : {"Prog", "Prog/a"}) {
    fs::permissions(dir.path() / name, fs::perms::all, fs::perm_options::replace);
  }
  fs::permissions(dir.path() / "Prog/locked", fs::perms::none, fs::perm_options::replace);
  const std::string folder = (dir.path() / "Prog").string() + "/";
  EXPECT_EQ(RunAsNobody([&] { return List(folder); }), folder + "a\t" + DigestOfBytes("a") + "\r\n");
}

// The installed folder's form: a file that cannot be read (no permission,
// a FIFO) is left out and told, a folder that cannot be listed is told, and
// the lines of everything else are written.
TEST(GetFileListTest, InstalledFolderLeavesOutWhatCannotBeReadAndTellsIt) {
  ScopedTempDir dir;
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  for (const char* name : {"Prog/a", "Prog/locked", "Prog/sub/b", "Prog/shut/c"}) dir.Write(name, name);
  for (const char* name : {"Prog", "Prog/a", "Prog/sub", "Prog/sub/b"}) {
    fs::permissions(dir.path() / name, fs::perms::all, fs::perm_options::replace);
  }
  fs::permissions(dir.path() / "Prog/locked", fs::perms::none, fs::perm_options::replace);
  fs::permissions(dir.path() / "Prog/shut", fs::perms::none, fs::perm_options::replace);
  ASSERT_EQ(mkfifo((dir.path() / "Prog/sub/fifo").c_str(), 0666), 0);
  const std::string folder = (dir.path() / "Prog").string() + "/";

  const std::string got = RunAsNobody([&] {
    std::string told;
    ListingNotes notes;
    notes.file_left_out = [&](const std::string& path, const std::string& why) {
      told += "file " + path + (why.find(path) != std::string::npos ? " named\n" : " unnamed\n");
    };
    notes.folder_not_listed = [&](const std::string& path, const std::string&) {
      told += "folder " + path + "\n";
    };
    std::ostringstream out;
    GetFileList(folder, {}, out, 2, LineBreakNames::kLeaveOut, &notes);
    std::vector<std::string> lines;  // in walk order; sorted to compare
    std::istringstream in(out.str() + told);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  });
  EXPECT_EQ(got, folder + "a\t" + DigestOfBytes("Prog/a") + "\r\n" + folder + "sub/b\t" +
                     DigestOfBytes("Prog/sub/b") + "\r\n" + "file " + folder + "locked named\n" +
                     "file " + folder + "sub/fifo named\n" + "folder " + folder + "shut/\n");
}

TEST(GetFileListTest, UnreadableFileStopsTheWalkKeepingEarlierLines) {
  ScopedTempDir dir;
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  fs::create_directories(dir.path() / "Prog");
  fs::permissions(dir.path() / "Prog", fs::perms::all, fs::perm_options::replace);
  for (int i = 0; i < 40; ++i) dir.Write("Prog/f" + std::to_string(i), std::to_string(i));
  const fs::path locked = dir.path() / "Prog/f17";
  fs::permissions(locked, fs::perms::none, fs::perm_options::replace);
  const std::string folder = (dir.path() / "Prog").string() + "/";

  std::string all;
  ExpectedList(folder, {}, all);  // as root the locked file still reads
  const std::string line_of_locked = folder + "f17\t";
  const std::string want_lines = all.substr(0, all.find(line_of_locked));

  const std::string got = RunAsNobody([&] {
    std::ostringstream out;
    try {
      GetFileList(folder, {}, out);
      return std::string("no error");
    } catch (const IoError& error) {
      const bool named = std::string(error.what()).find(locked.string()) != std::string::npos;
      return out.str() + (named ? "ERROR NAMES FILE" : "ERROR WITHOUT NAME");
    }
  });
  EXPECT_EQ(got, want_lines + "ERROR NAMES FILE");
}

// A file deleted after the walk met it but before it was hashed. One more
// large sparse file than a hashing thread has lanes (it opens at most one
// file per lane at a time): all are deleted once the walk has closed the
// folder (a file already open still reads to its end), so at least the
// last one is gone when its turn comes, whatever order the folder gives.
TEST(GetFileListTest, FileDeletedBeforeHashingSaysSo) {
  ScopedTempDir dir;
  const fs::path folder = dir.path() / "Prog";
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (unsigned i = 0; i <= kMaxMd5Lanes; ++i) {
    files.push_back(dir.Write(fs::path("Prog") / ("f" + std::to_string(i) + ".bin"), ""));
    fs::resize_file(files.back(), std::uintmax_t{64} << 20);  // holes: no disk used
  }
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CLOSE_NOWRITE), 0);
  std::thread remover([&] {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    // The first close of the folder itself ends the walk's listing.
    while (read(watch, event, sizeof event) > 0) {
      if (reinterpret_cast<const inotify_event*>(event)->len == 0) break;
    }
    for (const fs::path& file : files) fs::remove(file);
  });

  std::string message = "no error";
  try {
    std::ostringstream out;
    GetFileList(folder.string(), {}, out, 1);
  } catch (const IoError& error) {
    message = error.what();
  }
  remover.join();
  close(watch);
  EXPECT_NE(message.find("was deleted while the folder was being listed"), std::string::npos) << message;
  EXPECT_NE(message.find(folder.string() + "/"), std::string::npos) << message;
}

// Many files of mixed sizes, large ones first in each folder, so that later
// files finish hashing before earlier ones: every thread count must give the
// single-threaded bytes, and a failing file must cut the list just before it.
class ManyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::replace);
    for (int folder = 0; folder < 6; ++folder) {
      for (int i = 0; i < 60; ++i) {
        const size_t size = (i % 9 == 0) ? (1 << 18) + 4099 * i : 17 * i * folder;
        const std::string name = "Prog/d" + std::to_string(folder) + "/s" + std::to_string(i % 3) +
                                 "/f" + std::to_string(i);
        dir_.Write(name, std::string(size, static_cast<char>('a' + i % 26)));
      }
    }
    fs::path walk = dir_.path() / "Prog";
    for (auto it = fs::recursive_directory_iterator(walk); it != fs::recursive_directory_iterator(); ++it) {
      fs::permissions(it->path(), it->is_directory() ? fs::perms::all : fs::perms::owner_read | fs::perms::others_read,
                      fs::perm_options::replace);
    }
    fs::permissions(walk, fs::perms::all, fs::perm_options::replace);
    folder_ = walk.string() + "/";
  }

  std::string ListWith(unsigned threads) {
    std::ostringstream out;
    GetFileList(folder_, {"f7"}, out, threads);
    return out.str();
  }

  ScopedTempDir dir_;
  std::string folder_;
};

TEST_F(ManyFilesTest, EveryThreadCountWritesTheWalkOrder) {
  std::string want;
  ExpectedList(folder_, {"f7"}, want);
  ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 354);
  for (unsigned threads : {1u, 2u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(ListWith(threads), want);
  }
}

TEST_F(ManyFilesTest, FailingFileCutsTheListJustBeforeIt) {
  std::string all;
  ExpectedList(folder_, {"f7"}, all);
  // Take a small file just after a large one, in the middle of the walk.
  const size_t lines = std::count(all.begin(), all.end(), '\n');
  std::vector<std::string> paths;
  for (size_t at = 0; at < all.size();) {
    const size_t tab = all.find('\t', at);
    paths.push_back(all.substr(at, tab - at));
    at = all.find('\n', tab) + 1;
  }
  ASSERT_EQ(paths.size(), lines);
  size_t victim = lines / 2;
  while (fs::file_size(paths[victim - 1]) < (1 << 18) || fs::file_size(paths[victim]) >= (1 << 18)) ++victim;
  fs::permissions(paths[victim], fs::perms::none, fs::perm_options::replace);
  const std::string want = all.substr(0, all.find(paths[victim] + "\t")) + "ERROR " + paths[victim];

  for (unsigned threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    const std::string got = RunAsNobody([&] {
      std::ostringstream out;
      try {
        GetFileList(folder_, {"f7"}, out, threads);
        return out.str() + "NO ERROR";
      } catch (const IoError& error) {
        const bool named = std::string(error.what()).find(paths[victim]) != std::string::npos;
        return out.str() + "ERROR " + (named ? paths[victim] : error.what());
      }
    });
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tide
