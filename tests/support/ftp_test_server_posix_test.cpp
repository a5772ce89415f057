// The test servers themselves: each serves its root to an independent client
// (curl), takes an upload, and leaves nothing behind when destroyed.
#include "tests/support/ftp_test_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::test {
namespace {

// Runs a shell command, returns its stdout; the exit status goes to `status`.
std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

template <typename Server>
void CheckServesFiles() {
  std::string root;
  {
    Server server;
    root = server.root();
    server.PutFile("sub/a.txt", "hello\n");
    const std::string url = "ftp://" + server.host();
    const std::string auth = " --user '" + server.user() + ":" + server.password() + "'";
    int status = 0;
    EXPECT_EQ(Run("curl -s" + auth + " " + url + "/sub/a.txt", &status), "hello\n");
    EXPECT_EQ(status, 0);

    ScopedTempDir local;
    WriteFileBytes(local.File("up.bin"), "uploaded");
    Run("curl -s -T " + local.File("up.bin") + auth + " " + url + "/sub/up.bin", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.GetFile("sub/up.bin"), "uploaded");

    Run("curl -s --user '" + server.user() + ":wrong' " + url + "/sub/a.txt", &status);
    EXPECT_NE(status, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(FtpTestServerTest, PyFtpdlibServesItsRoot) { CheckServesFiles<PyFtpServer>(); }

TEST(FtpTestServerTest, VsftpdServesItsRoot) {
  std::string why = VsftpdServer::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  CheckServesFiles<VsftpdServer>();
}

}  // namespace
}  // namespace tide::test
