// KillProgram against real child processes: copies of a program under one
// name in two folders, a program of another name, scripts started through
// their "#!" line, and a copy of this test binary that asks to end its own
// name. Names carry this process's id so that parallel test runs never meet.
// The naming rule alone is checked in process_terminator_test.cpp.
#include "updater/process_terminator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/os.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;
using test::WriteFileBytes;

constexpr char kKillOwnName[] = "--kill-own-name";
constexpr char kSleep[] = "--sleep";

// Starts `program` with `args` and returns once it has been executed (the
// close-on-exec pipe reports the exec), so its name is visible in /proc.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            int stdout_fd = -1) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> storage = args;
  storage.insert(storage.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) > 0) {
  }
  close(ready[0]);
  return pid;
}

// The signal that ended `pid`, after making sure it ends: a process still
// running is ended here with SIGTERM, so SIGTERM means "KillProgram left it".
int EndingSignal(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

void CopyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms(0755));
}

std::string Id() { return std::to_string(getpid()); }

TEST(KillProgramTest, EndsEveryCopyOfTheNameOnly) {
  ScopedTempDir dir;
  const std::string name = "TideNap" + Id();
  const std::string first = dir.File("a/" + name);
  const std::string second = dir.File("b/" + name);
  const std::string other = dir.File("a/TideNapOther" + Id());
  CopyExecutable("/bin/sleep", first);
  CopyExecutable("/bin/sleep", second);
  CopyExecutable("/bin/sleep", other);
  const pid_t p1 = Spawn(first, {"60"});
  const pid_t p2 = Spawn(second, {"60"});
  const pid_t p3 = Spawn(other, {"60"});

  // Another folder, Windows separators and other letter case: only the
  // file name counts, compared without regard to the case of A-Z.
  std::string wanted = name;
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  KillProgram("C:\\Apps\\Nap\\" + wanted);

  EXPECT_EQ(EndingSignal(p1), SIGKILL);
  EXPECT_EQ(EndingSignal(p2), SIGKILL);
  EXPECT_EQ(EndingSignal(p3), SIGTERM);
}

TEST(KillProgramTest, EmptyOrUnknownNameEndsNothing) {
  ScopedTempDir dir;
  const std::string program = dir.File("TideIdle" + Id());
  CopyExecutable("/bin/sleep", program);
  const pid_t pid = Spawn(program, {"60"});
  KillProgram("");
  KillProgram("/opt/somewhere/");
  KillProgram("TideIdle" + Id() + "x");
  EXPECT_EQ(EndingSignal(pid), SIGTERM);
}

TEST(KillProgramTest, ScriptsAreFoundByTheirOwnName) {
  ScopedTempDir dir;
  const std::string short_name = "tn" + Id() + ".py";
  const std::string long_name = "tide-long-script-name-" + Id() + ".py";
  // Same first 15 bytes as the long name: the kernel's short name cannot
  // tell them apart, the command line can.
  const std::string look_alike = "tide-long-script-name-" + Id() + "-other.py";
  for (const std::string& script : {short_name, long_name, look_alike}) {
    // Waits for a signal, not for a time: a clock moved for the run (faketime)
    // makes Python's sleep fail at once.
    WriteFileBytes(dir.File(script), "#!/usr/bin/python3\nimport signal\nsignal.pause()\n");
    fs::permissions(dir.File(script), fs::perms(0755));
  }
  const pid_t short_pid = Spawn(dir.File(short_name), {});
  const pid_t long_pid = Spawn(dir.File(long_name), {});
  const pid_t look_alike_pid = Spawn(dir.File(look_alike), {});

  KillProgram(short_name);
  KillProgram(long_name);

  EXPECT_EQ(EndingSignal(short_pid), SIGKILL);
  EXPECT_EQ(EndingSignal(long_pid), SIGKILL);
  EXPECT_EQ(EndingSignal(look_alike_pid), SIGTERM);
}

TEST(KillProgramTest, NeverEndsTheCallingProcess) {
  ScopedTempDir dir;
  const std::string copy = dir.File("TideSelf" + Id());
  CopyExecutable(os::ExecutablePath(), copy);
  const pid_t sibling = Spawn(copy, {kSleep});
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const pid_t self = Spawn(copy, {kKillOwnName}, output[1]);
  close(output[1]);
  std::string said;
  char buffer[64];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(output[0]);
  int status = 0;
  waitpid(self, &status, 0);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(said, "survived\n");
  EXPECT_EQ(EndingSignal(sibling), SIGKILL);
}

TEST(StartDetachedTest, StartsWithoutLeavingAChild) {
  ScopedTempDir dir;
  const std::string marker = dir.File("started");
  const std::string program = dir.File("tide-started.sh");
  WriteFileBytes(program, "#!/bin/sh\necho $PPID > " + marker + ".tmp\nmv " + marker +
                              ".tmp " + marker + "\n");
  fs::permissions(program, fs::perms(0755));

  os::StartDetached(program);

  // The intermediate child is reaped at once and the program is not ours.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) usleep(50000);
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_NE(std::stol(test::ReadFileBytes(marker)), static_cast<long>(getpid()));
}

}  // namespace
}  // namespace tide::updater

int main(int argc, char** argv) {
  // Child roles of NeverEndsTheCallingProcess.
  if (argc == 2 && std::strcmp(argv[1], tide::updater::kKillOwnName) == 0) {
    // Lets the sibling be seen first, then ends every process of our name.
    tide::updater::KillProgram(tide::os::ExecutablePath());
    std::fputs("survived\n", stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], tide::updater::kSleep) == 0) {
    pause();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
