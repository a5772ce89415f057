// The real TIDE_PULL program: copied beside a TIDE_PULL.INI that names a
// stale install and a loopback pyftpdlib server holding a newer release, run
// without a display, it brings the install up to the release and exits 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/release/audit_list.h"
#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

using Tree = std::map<std::string, std::string>;  // relative path -> content

// Runs `program` without a display; its exit status, or -1 when it had to
// be killed after `limit`.
int RunOffscreen(const std::string& program, std::chrono::seconds limit) {
  return test::RunProgram({program}, {{"QT_QPA_PLATFORM=offscreen"}, limit}).status;
}

TEST(UpdaterProgramTest, BringsAStaleInstallUpToThePublishedRelease) {
  ScopedTempDir base;
  PyFtpServer server;
  const std::string install = base.File("Apps/Prog/");
  const std::string program = "tidepull" + std::to_string(getpid()) + ".sh";
  const std::string marker = base.File("started");
  const Tree release = {
      {program, "#!/bin/sh\necho v2 > " + marker + "\n"},
      {"data.bin", std::string(100000, 'n')},
      {"sub/lib.so", "new library"},
  };

  // Published by hand, as the publisher leaves it: the release listed at
  // the install path, files and list under <root>/Prog/.
  for (const auto& [relative, content] : release) {
    WriteFileBytes(install + relative, content);
  }
  std::ostringstream list;
  GetFileList(install, PublisherLeaveOut("PROG.MD5", ""), list);
  for (const auto& [relative, content] : release) {
    server.PutFile("Prog/" + relative, content);
  }
  server.PutFile("Prog/PROG.MD5", list.str());

  // The stale install: an old program and data, the sub-folder missing.
  fs::remove_all(install);
  WriteFileBytes(install + program, "#!/bin/sh\necho v1 > " + marker + "\n");
  WriteFileBytes(install + "data.bin", "old data");
  fs::permissions(install + program, fs::perms(0755));

  const std::string bin = base.File("bin/");
  fs::create_directories(bin);
  fs::copy_file(TIDE_PULL_BINARY, bin + "TIDE_PULL");
  WriteFileBytes(bin + "TIDE_PULL.INI",
                 "[SETUPS]\nprocess_ok_wait=0\ndownload_try_count=2\n"
                 "[Tide_Pull]\n"
                 "install_directory_0=" + install + "\n"
                 "program_name_0=" + program + "\n"
                 "check_file_0=PROG.MD5\n"
                 "ftp_server_0=" + server.host() + "\n"
                 "ftp_user_0=" + server.user() + "\n"
                 "ftp_password_0=" + server.password() + "\n");

  EXPECT_EQ(RunOffscreen(bin + "TIDE_PULL", std::chrono::seconds(60)), 0);

  for (const auto& [relative, content] : release) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(ReadFileBytes(install + relative), content);
  }
  EXPECT_FALSE(fs::exists(install + "PROG.MD5"));
  EXPECT_FALSE(fs::exists(install + "local_PROG.MD5"));
  // The updated program was started again (detached: wait for its mark).
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(ReadFileBytes(marker), "v2\n");
}

}  // namespace
}  // namespace tide
