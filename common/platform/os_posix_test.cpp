// The process listing: a made-up /proc tree where entries fail to read as
// they do when a process ends mid-listing, and the real /proc while short
// lived children come and go.
#include "common/platform/os_posix.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/os.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::os {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

const ProcessInfo* Find(const std::vector<ProcessInfo>& processes, long pid) {
  for (const ProcessInfo& p : processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

// A folder with a read error stands in for ESRCH: open succeeds and read
// fails, which is what a process reaped between the two calls gives.
TEST(ListProcessesTest, EntriesThatCannotBeReadAreLeftOut) {
  ScopedTempDir proc;
  const fs::path& root = proc.path();
  auto process = [&](const std::string& pid, const char* exe, const char* comm,
                     std::string_view cmdline) {
    fs::create_directories(root / pid);
    if (exe != nullptr) fs::create_symlink(exe, root / pid / "exe");
    if (comm != nullptr) proc.Write(fs::path(pid) / "comm", comm);
    proc.Write(fs::path(pid) / "cmdline", cmdline);
  };
  using namespace std::string_view_literals;
  process("100", "/opt/Apps/prog", "prog\n", "/opt/Apps/prog\0-x\0"sv);
  // Replaced while it ran: still counts under its name.
  process("101", "/opt/Apps/prog (deleted)", "prog\n", "prog\0"sv);
  // The executable hidden (kernel thread, or not ours to trace): judged by
  // its short name and command line.
  process("102", nullptr, "kworker/0:1\n", ""sv);
  // Gone between listing /proc and reading its entries.
  fs::create_directories(root / "103");
  process("104", "/bin/sleep", nullptr, "sleep\0"sv);
  process("105", "/bin/sleep", "sleep\n", ""sv);
  fs::remove(root / "105" / "cmdline");
  fs::create_directories(root / "105" / "cmdline");  // read fails: EISDIR
  process("106", "/bin/sleep", "sleep\n", "sleep\0"sv);
  fs::remove(root / "106" / "comm");
  fs::create_directories(root / "106" / "comm");
  proc.Write("107", "not a folder");
  // Not processes at all.
  process("self", "/bin/true", "true\n", ""sv);
  process("12x", "/bin/true", "true\n", ""sv);
  process("0", "/bin/true", "true\n", ""sv);

  std::vector<ProcessInfo> listed;
  ASSERT_NO_THROW(listed = ListProcessesIn(root.string()));
  std::vector<long> pids;
  for (const ProcessInfo& p : listed) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<long>{100, 101, 102}));

  const ProcessInfo* prog = Find(listed, 100);
  ASSERT_NE(prog, nullptr);
  EXPECT_EQ(prog->exe_name, "prog");
  EXPECT_EQ(prog->comm, "prog");
  EXPECT_EQ(prog->argv, (std::vector<std::string>{"/opt/Apps/prog", "-x"}));
  ASSERT_NE(Find(listed, 101), nullptr);
  EXPECT_EQ(Find(listed, 101)->exe_name, "prog");
  ASSERT_NE(Find(listed, 102), nullptr);
  EXPECT_EQ(Find(listed, 102)->exe_name, "");
  EXPECT_EQ(Find(listed, 102)->comm, "kworker/0:1");
  EXPECT_TRUE(Find(listed, 102)->argv.empty());

  EXPECT_TRUE(ListProcessesIn((root / "missing").string()).empty());
}

// The fault as users met it: processes ending while the list is read made
// the whole listing fail. Children are forked and reaped at once, so their
// /proc entries vanish at every point of a listing.
TEST(ListProcessesTest, SurvivesProcessesComingAndGoing) {
  std::atomic<bool> stop{false};
  std::atomic<long> children{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 2; ++t) {
    spawners.emplace_back([&] {
      while (!stop) {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid > 0) {
          waitpid(pid, nullptr, 0);
          ++children;
        }
      }
    });
  }
  const long own = CurrentProcessId();
  int rounds_seeing_self = 0;
  std::string failure;
  for (int round = 0; round < 150 && failure.empty(); ++round) {
    try {
      if (Find(ListProcesses(), own) != nullptr) ++rounds_seeing_self;
    } catch (const std::exception& e) {
      failure = "round " + std::to_string(round) + ": " + e.what();
    }
  }
  stop = true;
  for (std::thread& t : spawners) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(rounds_seeing_self, 150);
  EXPECT_GT(children.load(), 0);
}

}  // namespace
}  // namespace tide::os
