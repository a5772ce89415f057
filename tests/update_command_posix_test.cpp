// `tide update` as a user runs it: the real binary, a real INI file, a real
// pyftpdlib server on loopback and a real program that it stops and starts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/fs.h"
#include "common/release/audit_list.h"
#include "common/release/working_files.h"
#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/unused_port.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

using Result = test::ProgramOutcome;

// Runs `tide update ARGS` with stdout and stderr caught.
Result RunTideUpdate(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TIDE_EXECUTABLE, "update"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProgram(argv);
}

class TideUpdateRunTest : public ::testing::Test {
 protected:
  TideUpdateRunTest()
      : install_(base_.File("Apps/Prog/")),
        program_("tidecli" + std::to_string(getpid()) + ".sh"),
        marker_(base_.File("started")) {
    // The program leaves a mark when the updater starts it again.
    WriteFileBytes(install_ + program_, "#!/bin/sh\necho started > " + marker_ + "\n");
    fs::permissions(install_ + program_, fs::perms(0755));
    std::ostringstream list;
    GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
    server_.PutFile("Prog/" + program_, ReadFileBytes(install_ + program_));
    server_.PutFile("Prog/PROG.MD5", list.str());
  }

  std::string WriteIni(const std::string& server) {
    return WriteIni(server, server_.password());
  }
  std::string WriteIni(const std::string& server, const std::string& password) {
    const std::string ini = base_.File("TIDE_PULL.INI");
    WriteFileBytes(ini, "[SETUPS]\nprocess_ok_wait=60000\n[Tide_Pull]\n"
                        "install_directory_0=" + install_ + "\n"
                        "program_name_0=" + program_ + "\n"
                        "check_file_0=PROG.MD5\n"
                        "ftp_server_0=" + server + "\n"
                        "ftp_user_0=" + server_.user() + "\n"
                        "ftp_password_0=" + password + "\n");
    return ini;
  }

  bool ProgramStarted() const {
    for (int i = 0; i < 200 && !fs::exists(marker_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(marker_);
  }

  ScopedTempDir base_;
  PyFtpServer server_;
  const std::string install_;
  const std::string program_;
  const std::string marker_;
};

TEST_F(TideUpdateRunTest, UpToDateProgramExitsZeroAndIsStartedAgain) {
  const Result result = RunTideUpdate({"--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "\n"
                        "終止 " + program_ + " 執行中 ...\n"
                        "產生 local_PROG.MD5 稽核列表\n"
                        "連接 FTP Server " + server_.host() + "\n"
                        "變更主機端目錄至 Prog\n"
                        "取得 PROG.MD5 稽核列表\n"
                        "稽核簽章中 ...\n"
                        "簽章吻合,無需更新 ...\n"
                        "啟動 " + program_ + " 執行中 ...\n"
                        "所有程式更新完成 !!!\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ProgramStarted());
}

// The log keeps the one failure line; standard error tells why, then
// counts what was abandoned.
TEST_F(TideUpdateRunTest, ConnectionFailureTellsWhyAndExitsOne) {
  struct Case {
    std::string server;
    std::string password;
    const char* reason;
  };
  const std::string refused = "127.0.0.1:" + std::to_string(test::UnusedPort());
  const Case cases[] = {
      {refused, server_.password(), "refused"},
      {server_.host(), "wrong", ": 530 "},
      {"127.0.0.1:99999", server_.password(), "Invalid port"},
      {"[::1", server_.password(), "Invalid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const Result result = RunTideUpdate({"--ini", WriteIni(c.server, c.password)});

    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("\nFTP Server " + c.server +
                              " 連線失敗\n所有程式更新完成 !!!\n"),
              std::string::npos)
        << result.out;
    const std::string why = "tide update: connection to " + c.server + " failed: ";
    EXPECT_TRUE(result.err.starts_with(why)) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\ntide update: 1 program(s) abandoned"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("wrong"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(install_ + "local_PROG.MD5"));
  }
}

TEST_F(TideUpdateRunTest, UnhandledFailureExitsOneWithItsMessage) {
  // Not even root can read this file from its start (EIO).
  fs::create_symlink("/proc/self/mem", install_ + "unreadable");
  const Result result = RunTideUpdate({"--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("產生 local_PROG.MD5 稽核列表\n")) << result.out;
  EXPECT_NE(result.err.find("unreadable"), std::string::npos) << result.err;
}

// What an interrupted run left is the updater's own: removed at the slot's
// start, and never listed (the lists still match). A name only like ours
// stays.
TEST_F(TideUpdateRunTest, StrayPartFilesAreRemovedAndNeverListed) {
  const std::vector<std::string> stray = {install_ + PartNameFor(program_),
                                          install_ + "sub/deeper/" + PartNameFor("x")};
  for (const std::string& path : stray) WriteFileBytes(path, "half a download");
  const std::string lookalike = install_ + std::string(kWorkingPrefix) + "pnot-ours";
  WriteFileBytes(lookalike, "not ours");

  const Result result = RunTideUpdate({"--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("簽章吻合,無需更新 ..."), std::string::npos) << result.out;
  for (const std::string& path : stray) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(ReadFileBytes(lookalike), "not ours");
  EXPECT_FALSE(fs::exists(install_ + kLockName));
}

// Another run holds the install folder (here a child process): --no-wait
// gives up at once with exit status 4; without it the run says it waits and
// goes on once the holder is gone, even when the holder was killed.
TEST_F(TideUpdateRunTest, SecondRunWaitsOrGivesUpAndAKilledHolderFreesTheFolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = os::FileLock::Take(os::InsideFolder::Open(install_, "", false), kLockName);
    const char mark = lock ? 'y' : 'n';
    if (write(ready[1], &mark, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char mark = 0;
  ASSERT_EQ(read(ready[0], &mark, 1), 1);
  close(ready[0]);
  ASSERT_EQ(mark, 'y');

  const std::string ini = WriteIni(server_.host());
  const Result gave_up = RunTideUpdate({"--ini", ini, "--no-wait"});
  EXPECT_EQ(gave_up.status, 4) << gave_up.err;
  EXPECT_EQ(gave_up.out, "\n另一個更新正在處理 " + install_ + ",放棄更新\n");
  EXPECT_FALSE(fs::exists(marker_));

  Result waited;
  std::thread second([&] { waited = RunTideUpdate({"--ini", ini}); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  second.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_TRUE(waited.out.starts_with("\n另一個更新正在處理 " + install_ + ",等待其結束 ...\n終止 "))
      << waited.out;
  EXPECT_TRUE(ProgramStarted());
}

// Two runs at once over one install folder: one waits for the other, both
// end well, and the folder holds the release.
TEST_F(TideUpdateRunTest, TwoRunsAtOnceBothEndWell) {
  const std::map<std::string, std::string> release = {
      {"data.bin", std::string(3 << 20, 'd')}, {"sub/b.txt", "b v2"}, {"c.txt", "c v2"}};
  for (const auto& [relative, bytes] : release) {
    WriteFileBytes(install_ + relative, bytes);
    server_.PutFile("Prog/" + relative, bytes);
  }
  std::ostringstream list;
  GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
  server_.PutFile("Prog/PROG.MD5", list.str());
  WriteFileBytes(install_ + "data.bin", "old");
  WriteFileBytes(install_ + "c.txt", "c v1");
  fs::remove_all(install_ + "sub");

  const std::string ini = WriteIni(server_.host());
  Result results[2];
  std::thread first([&] { results[0] = RunTideUpdate({"--ini", ini}); });
  results[1] = RunTideUpdate({"--ini", ini});
  first.join();
  for (const Result& result : results) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
  for (const auto& [relative, bytes] : release) {
    EXPECT_EQ(ReadFileBytes(install_ + relative), bytes) << relative;
  }
  std::ostringstream installed;
  GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), installed);
  EXPECT_EQ(installed.str(), list.str());
}

}  // namespace
}  // namespace tide
