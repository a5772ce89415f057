// How the updater's downloads use the wire: the commands of a changed file
// leave together and in their order, and with transfers=N several
// connections fetch the changed files while the log, the files installed
// and the counts stay those of one connection. Real servers on loopback
// (pyftpdlib, vsftpd), real files in a temporary folder.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/interruption.h"
#include "common/net/ftp_client.h"
#include "common/release/audit_list.h"
#include "common/release/config.h"
#include "common/release/working_names.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "updater/update_run.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;
using test::FtpTestServer;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::VsftpdServer;
using test::WriteFileBytes;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;  // relative path -> content

// The log, and why connections failed.
class View : public test::RecordingView {
 public:
  void ConnectFailed(const std::string& host, const std::string& reason) override {
    connect_failures.push_back(host + ": " + reason);
  }
  Lines connect_failures;
};

// The dialogue of the pass's own connection as tokens: ">NOOP" for a
// command sent, "<200" for a reply read (a 125 or 150 as "<1xx", which
// servers pick as they like).
class Dialogue : public FtpDialogueObserver {
 public:
  void CommandSent(const std::string& line) override {
    tokens.push_back(">" + line.substr(0, line.find(' ')));
  }
  void ReplyRead(const std::string& line) override {
    if (line.size() < 4 || line[3] != ' ') return;  // inside a multi-line reply
    const std::string code = line.substr(0, 3);
    tokens.push_back(code == "125" || code == "150" ? "<1xx" : "<" + code);
  }
  void StateChanged(const std::string&) override {}
  // From the first NOOP on: the sync pass.
  Lines Pass() const {
    const auto first = std::find(tokens.begin(), tokens.end(), ">NOOP");
    return Lines(first, tokens.end());
  }
  Lines tokens;
};

struct RunResult {
  Lines lines;
  Lines connect_failures;
  UpdateOutcome outcome;
  Lines dialogue;  // the pass's, as tokens
  Tree installed;
};

class TransfersTest : public ::testing::Test {
 protected:
  void UseServer(std::unique_ptr<FtpTestServer> server) { server_ = std::move(server); }

  // The release on the server, listed at the install path; the files whose
  // content is in `served` are served with that content instead (their
  // digests then never match).
  void Publish(const Tree& release, const Tree& served = {}) {
    Install(release);
    std::ostringstream listing;
    GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), listing);
    // In the order of their paths, whatever order the folder lists them in.
    std::istringstream lines(listing.str());
    std::vector<std::string> sorted;
    for (std::string line; std::getline(lines, line);) sorted.push_back(line + "\n");
    std::sort(sorted.begin(), sorted.end());
    std::string list;
    for (const std::string& line : sorted) list += line;
    for (const auto& [relative, content] : release) {
      const auto other = served.find(relative);
      server_->PutFile("Prog/" + relative, other == served.end() ? content : other->second);
    }
    server_->PutFile("Prog/PROG.MD5", list);
  }

  void Install(const Tree& tree) {
    fs::remove_all(install_);
    fs::create_directories(install_);
    for (const auto& [relative, content] : tree) WriteFileBytes(install_ + relative, content);
  }

  // `on_sleep` (when given) is called at each pause before a try, on the
  // thread of the connection that pauses.
  RunResult Update(int transfers, int tries = 1, bool whole_release = false,
                   std::function<void(int)> on_sleep = nullptr) {
    Config config;
    config.settings.download_try_count = tries;
    config.settings.download_pause_ms = 0;
    config.settings.transfers = transfers;
    config.slot_count = 1;
    ProgramSlot& slot = config.slots[0];
    slot.install_directory = install_;
    slot.program_name = "prog";
    slot.check_file = "PROG.MD5";
    slot.ftp_server = server_->host();
    slot.ftp_user = server_->user();
    slot.ftp_password = server_->password();
    slot.whole_release = whole_release;
    View view;
    Dialogue dialogue;
    test::RecordingUpdaterEnvironment env;
    // The first try waits a moment, so that the other connections are
    // logged in and have taken their files before the pass comes to them.
    env.on_sleep = [first = true](int) mutable {
      if (std::exchange(first, false)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    if (on_sleep) env.on_sleep = std::move(on_sleep);
    UpdateMode mode;
    mode.dialogue = &dialogue;
    RunResult run;
    run.outcome = Check_Upgrade(config, view, env, false, mode);
    run.lines = view.lines;
    run.connect_failures = view.connect_failures;
    run.dialogue = dialogue.Pass();
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      if (entry.is_regular_file()) {
        run.installed[entry.path().string().substr(install_.size())] =
            ReadFileBytes(entry.path().string());
      }
    }
    return run;
  }

  // How many files the pass's own connection fetched.
  static long Retrieved(const RunResult& run) {
    return std::count(run.dialogue.begin(), run.dialogue.end(), ">RETR");
  }

  std::unique_ptr<FtpTestServer> server_;
  ScopedTempDir base_;
  const std::string install_ = base_.File("Apps/Prog/");
};

// A changed file's NOOP, CWD, SIZE and PASV leave before any of their
// replies is read, the NOOPs of unchanged lines with the next command, and
// the commands are those of one file after the other, in their order.
TEST_F(TransfersTest, CommandsLeaveTogetherInTheirOrder) {
  for (const bool vsftpd : {false, true}) {
    SCOPED_TRACE(vsftpd ? "vsftpd" : "pyftpdlib");
    if (vsftpd && !VsftpdServer::Unavailable().empty()) continue;
    if (vsftpd) {
      UseServer(std::make_unique<VsftpdServer>());
    } else {
      UseServer(std::make_unique<PyFtpServer>());
    }
    const Tree release = {{"a.txt", "new a"}, {"b.txt", "same"}, {"sub/c.txt", "new c"},
                          {"sub/d.txt", "new d"}};
    Publish(release);
    Install({{"a.txt", "old a"}, {"b.txt", "same"}});

    const RunResult run = Update(1);

    EXPECT_EQ(run.installed, release);
    EXPECT_EQ(run.outcome.updated_files, 3);
    EXPECT_EQ(run.dialogue,
              (Lines{// a.txt: its commands at once, then their replies
                     ">NOOP", ">CWD", ">SIZE", ">PASV", "<200", "<250", "<213", "<227",
                     ">RETR", "<1xx", "<226",
                     // b.txt's NOOP goes with sub/c.txt's, whose CWD comes with them
                     ">NOOP", ">NOOP", ">CWD", ">SIZE", ">PASV", "<200", "<200", "<250",
                     "<213", "<227", ">RETR", "<1xx", "<226",
                     // sub/d.txt: the same directory, no CWD
                     ">NOOP", ">SIZE", ">PASV", "<200", "<213", "<227", ">RETR", "<1xx",
                     "<226"}));
  }
}

// Changed, unchanged and new files in two folders, a file whose served bytes
// never match its line, and a file the server lacks: with three connections
// the log, the installed files and the counts are those of one, for a plain
// and a whole-release slot.
TEST_F(TransfersTest, SeveralConnectionsLogAndInstallAsOne) {
  UseServer(std::make_unique<PyFtpServer>());
  Tree release;
  Tree old_tree;
  for (int i = 0; i < 14; ++i) {
    const std::string name = (i % 2 ? "lib/f" : "f") + std::to_string(i) + ".dat";
    release[name] = std::string(1000 + 500 * i, static_cast<char>('a' + i));
    if (i % 4 == 0) old_tree[name] = release[name];  // unchanged
    if (i % 4 == 1) old_tree[name] = "old " + name;   // changed
  }
  Publish(release, {{"lib/f5.dat", "not what the list says"}});
  fs::remove(server_->root() + "/Prog/f6.dat");  // listed, not served

  for (const bool whole_release : {false, true}) {
    SCOPED_TRACE(whole_release ? "whole release" : "plain");
    Install(old_tree);
    const RunResult one = Update(1, 2, whole_release);
    Install(old_tree);
    const RunResult three = Update(3, 2, whole_release);

    EXPECT_EQ(three.lines, one.lines);
    EXPECT_EQ(three.installed, one.installed);
    EXPECT_EQ(three.outcome.updated_files, one.outcome.updated_files);
    EXPECT_EQ(three.outcome.failed_files, one.outcome.failed_files);
    EXPECT_EQ(three.outcome.failed_files, 2);
    EXPECT_EQ(three.outcome.downloaded_bytes, one.outcome.downloaded_bytes);
    EXPECT_TRUE(three.connect_failures.empty()) << three.connect_failures.front();
    // The other connections took their share; this one every third file.
    EXPECT_LT(Retrieved(three), Retrieved(one));
    EXPECT_GT(Retrieved(three), 0);
  }
}

// A server that serves two sessions from one address: the connections it refuses
// are said, the files go over the others, and the update is whole.
TEST_F(TransfersTest, SessionLimitLeavesTheFilesToTheConnectionsItAllows) {
  for (const bool vsftpd : {false, true}) {
    SCOPED_TRACE(vsftpd ? "vsftpd" : "pyftpdlib");
    if (vsftpd && !VsftpdServer::Unavailable().empty()) continue;
    if (vsftpd) {
      VsftpdServer::Options options;
      options.max_sessions_per_address = 2;
      UseServer(std::make_unique<VsftpdServer>(options));
    } else {
      PyFtpServer::Options options;
      options.max_sessions_per_address = 2;
      UseServer(std::make_unique<PyFtpServer>(options));
    }
    Tree release;
    for (int i = 0; i < 10; ++i) release["f" + std::to_string(i)] = std::string(5000, static_cast<char>('x' + i % 3));
    Publish(release);
    Install({});

    const RunResult run = Update(4);

    EXPECT_EQ(run.installed, release);
    EXPECT_EQ(run.outcome.updated_files, 10);
    EXPECT_EQ(run.outcome.failed_files, 0);
    EXPECT_EQ(run.connect_failures.size(), 2u);
    for (const std::string& failure : run.connect_failures) {
      EXPECT_TRUE(failure.starts_with(server_->host() + ": ")) << failure;
    }
    // One update line per file, in list order.
    Lines updates;
    for (const std::string& line : run.lines) {
      if (line.find("\t更新 (") != std::string::npos) updates.push_back(line);
    }
    ASSERT_EQ(updates.size(), 10u);
    for (size_t i = 0; i < updates.size(); ++i) {
      EXPECT_TRUE(updates[i].ends_with("(" + std::to_string(i + 1) + "/10)")) << updates[i];
    }
  }
}

// Data connections cut at random on every connection: each broken transfer
// is logged at its own line and tried again (resumed) on its connection;
// every file arrives, and the log is still in list order.
TEST_F(TransfersTest, BrokenTransfersAreTriedAgainOnTheirConnection) {
  PyFtpServer::Options options;
  options.cut_seed = 7;
  options.cut_chance = 0.35;
  UseServer(std::make_unique<PyFtpServer>(options));
  Tree release;
  for (int i = 0; i < 20; ++i) {
    release["f" + std::to_string(100 + i)] = std::string(100000, static_cast<char>('a' + i));
  }
  Publish(release);
  Install({});

  const RunResult run = Update(3, 10);

  EXPECT_EQ(run.installed, release);
  EXPECT_EQ(run.outcome.updated_files, 20);
  // Per file in order: its update line, and after each failure another.
  size_t at = 0;
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string update =
        "/Prog/f" + std::to_string(100 + i) + "\t更新 (" + std::to_string(i + 1) + "/20)";
    const std::string failed = "下載 f" + std::to_string(100 + i) + " 失敗";
    while (at < run.lines.size() && run.lines[at] != update) ++at;
    ASSERT_LT(at, run.lines.size()) << update;
    while (at + 2 < run.lines.size() && run.lines[at + 1] == failed) {
      EXPECT_EQ(run.lines[at + 2], update);
      at += 2;
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);  // 20 downloads escaping a 35% cut: 1 in 5,000
}

// An interruption while several connections fetch: the run stops within a
// moment, every installed file is wholly old or wholly new, the counts say
// which, and no part file of any connection is left.
TEST_F(TransfersTest, InterruptionLeavesEveryFileWholeOnEveryConnection) {
  UseServer(std::make_unique<PyFtpServer>());
  Tree release;
  Tree old_tree;
  for (int i = 0; i < 12; ++i) {
    const std::string name = (i % 3 ? "sub/g" : "g") + std::to_string(i);
    release[name] = std::string(200000, static_cast<char>('a' + i));
    old_tree[name] = "old " + name;
  }
  Publish(release);
  Install(old_tree);
  int pauses = 0;
  const RunResult run = Update(3, 1, false, [&](int) {
    if (++pauses == 5) RequestInterruption(2);
  });
  ClearInterruption();

  EXPECT_EQ(run.outcome.interrupted_by, 2);
  int new_files = 0;
  for (const auto& [relative, content] : run.installed) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(fs::path(relative).filename().string().starts_with(kWorkingPrefix));
    const bool is_new = release.contains(relative) && release.at(relative) == content;
    const bool is_old = old_tree.contains(relative) && old_tree.at(relative) == content;
    EXPECT_TRUE(is_new || is_old);
    new_files += is_new ? 1 : 0;
  }
  EXPECT_EQ(run.installed.size(), release.size());
  EXPECT_EQ(run.outcome.updated_files, new_files);
  EXPECT_LT(new_files, 12);
}

}  // namespace
}  // namespace tide::updater
