// The process listing: a made-up /proc tree where entries fail to read as
// they do when a process ends mid-listing, and the real /proc while short
// lived children come and go.
#include "common/platform/os_posix.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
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

TEST(QuotaProcessorsTest, ReadsBothFormsRoundingUp) {
  struct Case {
    std::string_view cpu_max;
    unsigned want;
  };
  for (const Case& c : std::vector<Case>{
           {"200000 100000\n", 2},
           {"150000 100000", 2},  // a part of a processor still needs a thread
           {"50000 100000\n", 1},
           {"max 100000\n", 0},
           {"0 100000", 0},
           {"100000 0", 0},
           {"100000", 0},
           {"-1 100000", 0},
           {"1e5 100000", 0},
           {"", 0},
       }) {
    EXPECT_EQ(QuotaProcessors(c.cpu_max), c.want) << c.cpu_max;
  }
  EXPECT_EQ(QuotaProcessors("-1\n", "100000\n"), 0u);
  EXPECT_EQ(QuotaProcessors("300000\n", "100000\n"), 3u);
  EXPECT_EQ(QuotaProcessors("250000\n", "100000\n"), 3u);
  EXPECT_EQ(QuotaProcessors("", "100000\n"), 0u);  // a file that could not be read
}

// Made-up cgroup trees as the kernel shows them: where the quota file lies
// follows from /proc/self/cgroup and the mount table, and a parent's quota
// binds the cgroup below it.
TEST(QuotaProcessorsTest, FindsTheTightestQuotaOfTheProcessCgroups) {
  const std::string v2_mount = "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1_mounts =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
  struct Case {
    const char* what;
    std::string cgroup, mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned want;
  };
  const std::vector<Case> cases = {
      {"v2, own quota", "0::/app.slice/run\n", v2_mount,
       {{"sys/fs/cgroup/app.slice/run/cpu.max", "200000 100000\n"}}, 2},
      {"v2, none set", "0::/app.slice/run\n", v2_mount,
       {{"sys/fs/cgroup/app.slice/run/cpu.max", "max 100000\n"}}, 0},
      {"v2, the parent's is tighter", "0::/app.slice/run\n", v2_mount,
       {{"sys/fs/cgroup/app.slice/run/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/app.slice/cpu.max", "150000 100000\n"}}, 2},
      {"v2, a container sees its cgroup as the root", "0::/\n", v2_mount,
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 1},
      {"v1, cpu beside cpuacct", "4:memory:/box\n2:cpu,cpuacct:/box\n", v1_mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/box/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/memory/box/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1, unlimited", "2:cpu,cpuacct:/box\n", v1_mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 mount showing a sub-tree", "2:cpu:/docker/abc\n",
       "37 36 0:33 /docker /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"sys/fs/cgroup/cpu/abc/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu/abc/cpu.cfs_period_us", "100000\n"}}, 1},
      {"no cpu controller mounted", "0::/x\n", v1_mounts, {}, 0},
      {"no files where the tables point", "0::/gone\n", v2_mount, {}, 0},
  };
  for (const Case& c : cases) {
    ScopedTempDir root;
    for (const auto& [file, content] : c.files) root.Write(file, content);
    EXPECT_EQ(CgroupQuotaProcessors(c.cgroup, c.mountinfo, root.path().string()), c.want) << c.what;
  }
}

TEST(UsableProcessorsTest, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned all = UsableProcessors();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  // This thread alone, pinned to one of its processors: the mask is the
  // calling thread's, which is what a thread starting the pool has.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableProcessors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace tide::os
