// The update run over one program of many small files, against pyftpdlib on
// loopback: up to date (one list transfer), one file changed (one NOOP and
// one lookup per unchanged line) and every file changed. Waits are not made.
// Run by hand: build/bench/update_run_bench [FILES]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/audit_list.h"
#include "common/run_view.h"
#include "tests/ftp_test_server.h"
#include "updater/update_run.h"

namespace {

namespace fs = std::filesystem;

class QuietView : public tide::RunView {
 public:
  void Log(const std::string&) override {}
  void SetGauge(int) override {}
};

class NoWaitEnvironment : public tide::updater::UpdaterEnvironment {
 public:
  void Sleep(int) override {}
  void KillProgram(const std::string&) override {}
  void StartProgram(const std::string&) override {}
  std::string ExecutablePath() override { return "/nonexistent/TIDE_PULL"; }
};

std::string Content(int i, int version) {
  return "file " + std::to_string(i) + " version " + std::to_string(version) +
         std::string(1000, static_cast<char>('a' + i % 26));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 2000;
  tide::test::TempDir base;
  tide::test::PyFtpServer server;
  const std::string install = base.path() + "/Apps/Prog/";

  auto write_tree = [&](int version, int changed) {
    fs::remove_all(install);
    for (int i = 0; i < files; ++i) {
      tide::test::WriteFileBytes(install + "d" + std::to_string(i % 20) + "/f" +
                                     std::to_string(i),
                                 Content(i, i < changed ? version : 1));
    }
  };
  // Publish version 2 of every file.
  write_tree(2, files);
  std::ostringstream list;
  tide::GetFileList(install, tide::PublisherLeaveOut("PROG.MD5", ""), list);
  for (int i = 0; i < files; ++i) {
    const std::string relative = "d" + std::to_string(i % 20) + "/f" + std::to_string(i);
    server.PutFile("Prog/" + relative, Content(i, 2));
  }
  server.PutFile("Prog/PROG.MD5", list.str());

  tide::Config config;
  config.slot_count = 1;
  config.slots[0] = {install, "prog", "PROG.MD5", "", server.host(), server.user(),
                     server.password()};
  QuietView view;
  NoWaitEnvironment env;
  struct Case {
    const char* name;
    int changed;  // how many files the installed tree holds in version 2
  };
  for (const Case& c : {Case{"up to date", files}, Case{"one file changed", files - 1},
                        Case{"every file changed", 0}}) {
    write_tree(2, c.changed);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = tide::updater::Check_Upgrade(config, view, env, false);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-20s %5d files: %7.2f s, %d updated, %d failed, %lld bytes\n", c.name,
                files, seconds, outcome.updated_files, outcome.failed_files,
                static_cast<long long>(outcome.downloaded_bytes));
  }
  return 0;
}
