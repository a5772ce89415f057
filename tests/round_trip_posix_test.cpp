// A release from end to end, with the real programs and a real server:
// version 2 of a program is published with `tide publish`, the real TIDE_PULL
// (offscreen) brings an install of version 1 at the same path up to it, and
// curl, a client we did not write, reads back what the server holds. Run on
// pyftpdlib and on vsftpd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::FtpTestServer;
using test::ProgramOutcome;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::RunProgram;
using test::ScopedTempDir;
using test::VsftpdServer;
using test::WriteFileBytes;

using Tree = std::map<std::string, std::string>;  // relative path -> content

constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kProgramFolder[] = "RoundProg";

enum class ServerKind { kPyftpdlib, kVsftpd };

const char* NameOf(ServerKind kind) {
  return kind == ServerKind::kPyftpdlib ? "pyftpdlib" : "vsftpd";
}

// For test names and messages.
void PrintTo(ServerKind kind, std::ostream* out) { *out << NameOf(kind); }

std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Every file under `folder`, by its path relative to it.
Tree ReadTree(const std::string& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      tree[fs::relative(entry.path(), folder).string()] =
          ReadFileBytes(entry.path().string());
    }
  }
  return tree;
}

std::set<std::string> Paths(const Tree& tree) {
  std::set<std::string> paths;
  for (const auto& [relative, content] : tree) paths.insert(relative);
  return paths;
}

// The same files with the same bytes; a difference names the file, not its
// (up to 10 MiB of) content.
void ExpectSameFiles(const Tree& actual, const Tree& want) {
  EXPECT_EQ(Paths(actual), Paths(want));
  for (const auto& [relative, content] : want) {
    const auto found = actual.find(relative);
    if (found == actual.end()) continue;
    EXPECT_TRUE(found->second == content)
        << relative << ": " << found->second.size() << " bytes, want "
        << content.size();
  }
}

// The names directly inside `folder` ("" for the top) of a tree's files.
std::set<std::string> NamesIn(const Tree& tree, const std::string& folder) {
  std::set<std::string> names;
  const std::string prefix = folder.empty() ? "" : folder + "/";
  for (const auto& [relative, content] : tree) {
    if (relative.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = relative.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
  }
  return names;
}

// Every folder of a tree, "" (the top) included.
std::set<std::string> FoldersOf(const Tree& tree) {
  std::set<std::string> folders = {""};
  for (const auto& [relative, content] : tree) {
    for (size_t cut = relative.find('/'); cut != std::string::npos;
         cut = relative.find('/', cut + 1)) {
      folders.insert(relative.substr(0, cut));
    }
  }
  return folders;
}

std::string PercentEncoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

// Each name of a relative path encoded, the "/" between them kept.
std::string EncodedPath(const std::string& relative) {
  std::string encoded;
  size_t begin = 0;
  while (true) {
    const size_t end = relative.find('/', begin);
    encoded += PercentEncoded(relative.substr(begin, end - begin));
    if (end == std::string::npos) return encoded;
    encoded += '/';
    begin = end + 1;
  }
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.insert(line);
    begin = end + 1;
  }
  return lines;
}

// Waits up to 10 s until `path` holds exactly `want`; a file that is still
// missing or half-written is read again. True once it does.
bool WaitForContent(const std::string& path, const std::string& want) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << path << " holds '" << text << "', want '" << want << "'";
  return false;
}

std::string ShortOutput(const ProgramOutcome& outcome) {
  return "stdout:\n" + outcome.out.substr(0, 4000) + "\nstderr:\n" +
         outcome.err.substr(0, 4000);
}

class RoundTripTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (GetParam() == ServerKind::kVsftpd) {
      const std::string why = VsftpdServer::Unavailable();
      if (!why.empty()) GTEST_SKIP() << why;
      server_ = std::make_unique<VsftpdServer>();
    } else {
      server_ = std::make_unique<PyFtpServer>();
    }
    ASSERT_EQ(access(kCurl, X_OK), 0) << kCurl << " is missing (run scripts/setup.sh)";
  }

  void TearDown() override {
    if (running_ > 0) {
      // The instance's group also holds the `sleep` it may have left behind.
      kill(-running_, SIGKILL);
      if (!running_reaped_) waitpid(running_, nullptr, 0);
    }
  }

  // Starts the installed program in its own process group, as a user would
  // have it running before the update.
  void StartRunningInstance(const std::string& program) {
    running_ = fork();
    ASSERT_GE(running_, 0);
    if (running_ == 0) {
      setpgid(0, 0);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      execl(program.c_str(), program.c_str(), "stay", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(running_, running_);
  }

  // True once the running instance has ended by SIGKILL (waits a little:
  // the signal may still be on its way).
  bool RunningInstanceWasKilled() {
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (waitpid(running_, &status, WNOHANG) == running_) {
        running_reaped_ = true;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What `curl` says for ftp://USER:PASSWORD@HOST/relative (the login's own
  // folder is "/" on both servers: vsftpd's chroot makes it so).
  ProgramOutcome Curl(const std::string& relative, bool list) {
    const std::string url = "ftp://" + PercentEncoded(server_->user()) + ":" +
                            PercentEncoded(server_->password()) + "@" +
                            server_->host() + "/" + EncodedPath(relative);
    std::vector<std::string> argv = {kCurl, "-s", "-S", "--max-time", "120"};
    if (list) argv.push_back("--list-only");
    argv.push_back(url);
    return RunProgram(argv);
  }

  std::unique_ptr<FtpTestServer> server_;
  pid_t running_ = -1;
  bool running_reaped_ = false;
};

TEST_P(RoundTripTest, PublishedReleaseReachesAnOldInstallAndTheServerHoldsIt) {
  ScopedTempDir base;
  const std::string install = base.File("Apps/") + kProgramFolder + "/";
  const std::string marker = base.File("marker");  // outside the install
  // A name of our own: the updater ends every process of this name.
  const std::string program = "roundtrip" + std::to_string(getpid()) + ".sh";
  const std::string list_name = "ROUNDTRIP" + std::to_string(getpid()) + ".SH.MD5";

  // 1. Version 2 at the install path.
  const std::string big = PseudoRandomBytes(10 * 1024 * 1024 + 4097, 2);
  const Tree release = {
      {program, "#!/bin/sh\necho v2 >> '" + marker + "'\n"},
      {"empty.cfg", ""},
      {"說明.txt", "版本 2 的說明\r\n"},
      {"data/big.bin", big},
      {"data/level2/deep.txt", "deep, version 2\n"},
  };
  for (const auto& [relative, content] : release) {
    WriteFileBytes(install + relative, content);
  }
  fs::permissions(install + program, fs::perms(0755));

  // 2. The list the release must publish, made apart from the publisher.
  const ProgramOutcome audit =
      RunProgram({TIDE_BINARY, "audit", install, "--leave-out", list_name});
  ASSERT_EQ(audit.status, 0) << ShortOutput(audit);
  const std::set<std::string> audit_lines = Lines(audit.out);
  ASSERT_EQ(audit_lines.size(), release.size()) << audit.out;
  for (const std::string& line : audit_lines) {
    EXPECT_EQ(line.compare(0, install.size(), install), 0) << line;
  }

  const ProgramOutcome publish = RunProgram(
      {TIDE_BINARY, "publish", "--host", server_->host(), "--user", server_->user(),
       "--tries", "3", install + program},
      {{"TIDE_FTP_PASSWORD=" + server_->password()}, std::chrono::seconds(300)});
  ASSERT_EQ(publish.status, 0) << ShortOutput(publish);
  EXPECT_EQ(publish.out.find(server_->password()), std::string::npos);
  EXPECT_EQ(publish.err.find(server_->password()), std::string::npos);
  // The source folder keeps every file; only its AuditList is gone.
  ExpectSameFiles(ReadTree(install), release);

  // The entry the publisher printed, pasted into the updater's INI as an
  // operator does: N replaced by the entry digit, the password typed in.
  const size_t entry_begin = publish.out.find("\ninstall_directory_N =");
  ASSERT_NE(entry_begin, std::string::npos) << publish.out;
  std::string entry;
  size_t at = entry_begin + 1;
  for (const char* key : {"install_directory_N =", "program_name_N =", "check_file_N =",
                          "skip_file_N =", "ftp_server_N =", "ftp_user_N =",
                          "ftp_password_N ="}) {
    const size_t end = publish.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = publish.out.substr(at, end - at);
    ASSERT_EQ(line.rfind(key, 0), 0u) << line;
    line.replace(line.find("_N ="), 4, "_0 =");
    if (line == "ftp_password_0 =") line += server_->password();
    entry += line + "\r\n";
    at = end + 1;
  }
  EXPECT_NE(entry.find("\r\ncheck_file_0 =" + list_name + "\r\n"), std::string::npos)
      << entry;

  // 3. Version 1 at the same path: the executable and two files differ, a
  // folder of the release is missing, and one file the release no longer has.
  fs::remove_all(install);
  Tree old_install = {
      {program,
       "#!/bin/sh\n"
       "if [ \"$1\" = stay ]; then\n"
       "  echo 'v1 running' >> '" + marker + "'\n"
       "  while :; do sleep 1; done\n"
       "fi\n"
       "echo v1 >> '" + marker + "'\n"},
      {"empty.cfg", "old settings\n"},
      {"說明.txt", release.at("說明.txt")},
      {"data/big.bin", big.substr(0, 6 * 1024 * 1024) + "version 1"},
      {"old_only.txt", "only version 1 has this\n"},
  };
  for (const auto& [relative, content] : old_install) {
    WriteFileBytes(install + relative, content);
  }
  fs::permissions(install + program, fs::perms(0755));

  // 4. Version 1 is running when the update begins.
  StartRunningInstance(install + program);
  // The shell creates the file before it writes the line: wait for the line.
  ASSERT_TRUE(WaitForContent(marker, "v1 running\n"));

  // 5. The real updater beside its INI.
  const std::string bin = base.File("bin/");
  fs::create_directories(bin);
  fs::copy_file(TIDE_PULL_BINARY, bin + "TIDE_PULL");
  WriteFileBytes(bin + "TIDE_PULL.INI",
                 "[SETUPS]\r\nmust_have_dir_file=1\r\nprocess_ok_wait=0\r\n"
                 "download_try_count=3\r\n[Tide_Pull]\r\n" + entry);
  const ProgramOutcome pull = RunProgram(
      {bin + "TIDE_PULL"},
      {{"QT_QPA_PLATFORM=offscreen"}, std::chrono::seconds(300)});
  EXPECT_EQ(pull.status, 0) << ShortOutput(pull);

  // 6. Version 2 installed, the extra file kept, nothing of the run left.
  Tree want_install = release;
  want_install["old_only.txt"] = old_install.at("old_only.txt");
  const Tree installed = ReadTree(install);
  ExpectSameFiles(installed, want_install);
  for (const auto& [relative, content] : installed) {
    const std::string name = fs::path(relative).filename().string();
    EXPECT_FALSE(name.ends_with(".MD5") || name.starts_with("local_") ||
                 name.starts_with(".tide~"))
        << relative;
  }
  EXPECT_TRUE(RunningInstanceWasKilled());
  // Started again, detached: wait for its line.
  EXPECT_TRUE(WaitForContent(marker, "v1 running\nv2\n"));

  // 7. The remote tree as curl sees it: each folder holds exactly the
  // release's names (the top one the AuditList too), each file its bytes.
  const std::string remote = std::string(kProgramFolder) + "/";
  for (const std::string& folder : FoldersOf(release)) {
    SCOPED_TRACE("remote folder '" + folder + "'");
    const ProgramOutcome listing =
        Curl(remote + (folder.empty() ? "" : folder + "/"), /*list=*/true);
    ASSERT_EQ(listing.status, 0) << ShortOutput(listing);
    std::set<std::string> want_names = NamesIn(release, folder);
    if (folder.empty()) want_names.insert(list_name);
    // Beside them the patches' folder (deltas_test looks into it), which
    // vsftpd does not list: its name starts with a dot.
    std::set<std::string> names = Lines(listing.out);
    if (folder.empty()) names.erase(".tide~d");
    EXPECT_EQ(names, want_names);
  }
  for (const auto& [relative, content] : release) {
    SCOPED_TRACE("remote file " + relative);
    const ProgramOutcome fetched = Curl(remote + relative, /*list=*/false);
    ASSERT_EQ(fetched.status, 0) << ShortOutput(fetched);
    EXPECT_TRUE(fetched.out == content)
        << fetched.out.size() << " bytes, want " << content.size();
  }
  const ProgramOutcome fetched_list = Curl(remote + list_name, /*list=*/false);
  ASSERT_EQ(fetched_list.status, 0) << ShortOutput(fetched_list);
  EXPECT_EQ(fetched_list.out, audit.out);
}

INSTANTIATE_TEST_SUITE_P(Servers, RoundTripTest,
                         ::testing::Values(ServerKind::kPyftpdlib, ServerKind::kVsftpd),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                           return std::string(NameOf(info.param));
                         });

}  // namespace
}  // namespace tide
