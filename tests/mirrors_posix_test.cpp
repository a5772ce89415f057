// A slot served by several mirrors, and a release published to several
// servers in one run, against real servers on loopback: pyftpdlib and, when
// it can run here, vsftpd, together. The faulty mirrors are real too: a port
// with nothing listening, a server that refuses the login, one whose
// sessions are all taken, one without the program folder or the list, and
// for signed slots one serving a stale or forged release.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/errors.h"
#include "common/net/ftp_client.h"
#include "common/release/audit_list.h"
#include "common/release/config.h"
#include "common/release/release_signature.h"
#include "publisher/publish_run.h"
#include "publisher/source_selection.h"
#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/unused_port.h"
#include "updater/update_run.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::FtpTestServer;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::RecordingPublisherEnvironment;
using test::RecordingUpdaterEnvironment;
using test::RecordingView;
using test::ScopedTempDir;
using test::VsftpdServer;
using test::WriteFileBytes;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes

constexpr char kClosing[] = "所有程式更新完成 !!!";

const Tree kRelease1 = {{"prog", "#!/bin/sh\necho 1\n"}, {"lib/core.so", "core 1"},
                        {"data/a.txt", "same"}};
const Tree kRelease2 = {{"prog", "#!/bin/sh\necho 2\n"}, {"lib/core.so", "core 2"},
                        {"data/a.txt", "same"}, {"data/new.txt", "new in 2"}};

// A machine name whose first server, of `count`, is `index`.
std::string MachineStartingAt(size_t index, size_t count) {
  for (int i = 0;; ++i) {
    const std::string name = "pc-" + std::to_string(i);
    if (updater::FirstServerIndex(name, count) == index) return name;
  }
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class MirrorsTest : public ::testing::Test {
 protected:
  MirrorsTest() : install_(base_.File("Apps/Prog/")) {
    fs::create_directories(install_);
    // Every mirror logs in the same user: vsftpd's local user when vsftpd
    // runs here, else a pyftpdlib login made up for the test.
    if (VsftpdServer::Unavailable().empty()) {
      vsftpd_ = std::make_unique<VsftpdServer>();
      user_ = vsftpd_->user();
      password_ = vsftpd_->password();
    } else {
      user_ = "tide";
      password_ = "mirror-" + std::to_string(test::UnusedPort());
    }
  }

  std::unique_ptr<PyFtpServer> Mirror(int max_sessions = 0) const {
    PyFtpServer::Options options;
    options.user = user_;
    options.password = password_;
    options.max_sessions = max_sessions;
    return std::make_unique<PyFtpServer>(options);
  }

  // vsftpd when it runs here, else another pyftpdlib mirror.
  std::unique_ptr<FtpTestServer> SecondImplementation() const {
    if (vsftpd_) {
      std::unique_ptr<FtpTestServer> server = std::make_unique<VsftpdServer>();
      return server;
    }
    return Mirror();
  }

  void ReplaceInstalledTree(const Tree& tree) {
    fs::remove_all(install_);
    fs::create_directories(install_);
    for (const auto& [relative, content] : tree) WriteFileBytes(install_ + relative, content);
  }

  Tree InstalledTree() const {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      if (entry.is_regular_file()) {
        tree[entry.path().string().substr(install_.size())] = ReadFileBytes(entry.path().string());
      }
    }
    return tree;
  }

  // The real publish run to `servers` from the install path (the lists hold
  // full paths), signed with `key_file` unless empty.
  std::vector<publisher::ServerPublishResult> Publish(
      const Tree& tree, const std::vector<const FtpTestServer*>& servers,
      const std::string& key_file = "", RecordingView* view = nullptr) {
    ReplaceInstalledTree(tree);
    publisher::PublishInput input;
    input.source.main_executable_path = install_ + "prog";
    EXPECT_TRUE(publisher::Parse_FilePathName(input.source, '/'));
    input.source_accepted = true;
    input.user = user_;
    input.password = password_;
    input.sign_key_file = key_file;
    std::vector<std::string> hosts;
    for (const FtpTestServer* server : servers) hosts.push_back(server->host());
    RecordingView own_view;
    RecordingPublisherEnvironment env;
    return publisher::PublishToServers(input, hosts, view ? *view : own_view, env);
  }

  void PublishAll(const Tree& tree, const std::vector<const FtpTestServer*>& servers,
                  const std::string& key_file = "") {
    for (const auto& server : Publish(tree, servers, key_file)) {
      ASSERT_EQ(server.result.outcome, publisher::PublishOutcome::kCompleted) << server.host;
      ASSERT_EQ(server.result.failed_uploads, 0) << server.host;
    }
  }

  Config OneSlot(const std::string& servers, const std::string& public_key = "") const {
    Config config;
    config.slot_count = 1;
    ProgramSlot& slot = config.slots[0];
    slot.install_directory = install_;
    slot.program_name = "prog";
    slot.check_file = "PROG.MD5";
    slot.ftp_server = servers;
    slot.ftp_user = user_;
    slot.ftp_password = password_;
    slot.public_key = public_key;
    return config;
  }

  // The lines of `server` serving the unsigned slot that holds kRelease1,
  // when it holds kRelease2, in the order of its list.
  Lines ServedLines(const FtpTestServer& server) const {
    Lines lines = {"連接 FTP Server " + server.host(), "變更主機端目錄至 Prog",
                   "取得 PROG.MD5 稽核列表", "稽核簽章中 ...", "簽章不符合,即將進行更新 ..."};
    std::istringstream list(server.GetFile("Prog/PROG.MD5"));
    Lines published;
    for (std::string line; std::getline(list, line);) published.push_back(line);
    for (size_t i = 0; i < published.size(); ++i) {
      const std::string relative =
          published[i].substr(install_.size(), published[i].find('\t') - install_.size());
      const bool changed = !kRelease1.contains(relative) ||
                           kRelease1.at(relative) != kRelease2.at(relative);
      lines.push_back("/Prog/" + relative + (changed ? "\t更新 " : " ") + "(" +
                      std::to_string(i + 1) + "/" + std::to_string(published.size()) + ")");
    }
    lines.insert(lines.end(), {"啟動 prog 執行中 ...", kClosing});
    return lines;
  }

  void ExpectNoWorkingFiles() const {
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".MD5"), std::string::npos) << name;
      EXPECT_EQ(name.find("part"), std::string::npos) << name;
    }
  }

  ScopedTempDir base_;
  const std::string install_;
  std::unique_ptr<VsftpdServer> vsftpd_;
  std::string user_;
  std::string password_;
  RecordingView view_;
  RecordingUpdaterEnvironment env_;
};

const Lines kSlotStart = {"", "終止 prog 執行中 ...", "產生 local_PROG.MD5 稽核列表"};

// Each faulty mirror stands first in a slot of two; the run logs what the
// faulty one did with the lines of a one-server slot, then takes the whole
// release from the good one.
TEST_F(MirrorsTest, AFaultyMirrorIsPassedOverForTheNext) {
  struct Case {
    const char* name;
    // Makes the faulty mirror (kept alive in `keep`) and returns its host.
    std::function<std::string(std::vector<std::shared_ptr<void>>& keep)> make;
    // Its lines, for its host.
    std::function<Lines(const std::string& host)> lines;
  };
  const auto connect_failed = [](const std::string& host) {
    return Lines{"連接 FTP Server " + host, "FTP Server " + host + " 連線失敗"};
  };
  const std::vector<Case> cases = {
      {"nothing listening",
       [](auto&) { return "127.0.0.1:" + std::to_string(test::UnusedPort()); },
       connect_failed},
      {"login refused",
       [](auto& keep) {
         auto server = std::make_shared<PyFtpServer>();  // a password of its own
         keep.push_back(server);
         return server->host();
       },
       connect_failed},
      {"every session taken",
       [this](auto& keep) {
         constexpr int kSessions = 2;
         std::shared_ptr<FtpTestServer> server;
         if (vsftpd_) {
           VsftpdServer::Options options;
           options.max_sessions = kSessions;
           server = std::make_shared<VsftpdServer>(options);
         } else {
           server = Mirror(kSessions);
         }
         keep.push_back(server);
         // Every session taken; a refusal while the server's own start-up
         // probe still counts is tried again.
         for (int held = 0, tries = 0; held < kSessions && tries < 50; ++tries) {
           auto holder = std::make_shared<FtpClient>();
           try {
             holder->Connect(server->host(), user_, password_);
             keep.push_back(holder);
             ++held;
           } catch (const FtpError&) {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
           }
         }
         return server->host();
       },
       connect_failed},
      {"no program folder",
       [this](auto& keep) {
         std::shared_ptr<PyFtpServer> server = Mirror();
         keep.push_back(server);
         return server->host();
       },
       [](const std::string& host) {
         return Lines{"連接 FTP Server " + host, "變更主機端目錄至 Prog",
                      "無法變更主機端目錄至 Prog"};
       }},
      {"no list",
       [this](auto& keep) {
         std::shared_ptr<PyFtpServer> server = Mirror();
         server->PutFile("Prog/prog", "half a mirror");
         keep.push_back(server);
         return server->host();
       },
       [](const std::string& host) {
         return Lines{"連接 FTP Server " + host, "變更主機端目錄至 Prog",
                      "取得 PROG.MD5 稽核列表", "無法取得 PROG.MD5 稽核列表"};
       }},
  };

  const std::unique_ptr<FtpTestServer> good = SecondImplementation();
  PublishAll(kRelease2, {good.get()});
  env_.machine = MachineStartingAt(0, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<void>> keep;
    const std::string faulty = c.make(keep);
    ReplaceInstalledTree(kRelease1);
    view_.lines.clear();

    const updater::UpdateOutcome outcome = updater::Check_Upgrade(
        OneSlot(faulty + " , " + good->host()), view_, env_, false);

    EXPECT_EQ(view_.lines, Concat({kSlotStart, c.lines(faulty), ServedLines(*good)}));
    EXPECT_EQ(outcome.abandoned_slots, 0);
    EXPECT_EQ(outcome.updated_files, 3);
    EXPECT_EQ(InstalledTree(), kRelease2);
    ExpectNoWorkingFiles();
  }
}

// The start follows the machine's name and the order wraps round: a machine
// that starts at the last server, which is down, goes on with the first.
TEST_F(MirrorsTest, TheMachineNamePicksTheFirstServerAndTheOrderWraps) {
  const std::unique_ptr<FtpTestServer> a = Mirror();
  const std::unique_ptr<FtpTestServer> b = SecondImplementation();
  PublishAll(kRelease2, {a.get(), b.get()});
  const std::string down = "127.0.0.1:" + std::to_string(test::UnusedPort());
  const std::string servers = a->host() + "," + b->host() + "," + down;

  struct Case {
    size_t start;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {0, ServedLines(*a)},
      {1, ServedLines(*b)},
      {2, Concat({{"連接 FTP Server " + down, "FTP Server " + down + " 連線失敗"},
                  ServedLines(*a)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ReplaceInstalledTree(kRelease1);
    view_.lines.clear();
    env_.machine = MachineStartingAt(c.start, 3);

    updater::Check_Upgrade(OneSlot(servers), view_, env_, false);

    EXPECT_EQ(view_.lines, Concat({kSlotStart, c.lines}));
    EXPECT_EQ(InstalledTree(), kRelease2);
  }
}

TEST_F(MirrorsTest, TheSlotIsAbandonedOnlyWhenEveryServerFailed) {
  const std::unique_ptr<PyFtpServer> refusing = std::make_unique<PyFtpServer>();
  const std::string down = "127.0.0.1:" + std::to_string(test::UnusedPort());
  ReplaceInstalledTree(kRelease1);
  env_.machine = MachineStartingAt(0, 2);

  const updater::UpdateOutcome outcome =
      updater::Check_Upgrade(OneSlot(down + "," + refusing->host()), view_, env_, false);

  EXPECT_EQ(view_.lines, Concat({kSlotStart,
                                 {"連接 FTP Server " + down, "FTP Server " + down + " 連線失敗",
                                  "連接 FTP Server " + refusing->host(),
                                  "FTP Server " + refusing->host() + " 連線失敗", kClosing}}));
  EXPECT_EQ(outcome.abandoned_slots, 1);
  EXPECT_TRUE(env_.starts.empty());  // an abandoned slot's program is not started
  EXPECT_EQ(InstalledTree(), kRelease1);
}

// A signed slot refuses what a mirror serves unless it is the signed
// release: a mirror caught half-way in its sync (the new .sig beside the
// old list) and one serving a release signed by another key are passed over.
TEST_F(MirrorsTest, ASignedSlotPassesOverStaleAndForgedMirrors) {
  const std::string key_file = base_.File("release.key");
  const std::string public_key =
      FormatPublicKey(MakeKeyFiles(key_file, base_.File("release.pub")));
  const std::string other_key = base_.File("other.key");
  MakeKeyFiles(other_key, base_.File("other.pub"));

  const std::unique_ptr<FtpTestServer> half_synced = Mirror();
  const std::unique_ptr<FtpTestServer> forged = Mirror();
  const std::unique_ptr<FtpTestServer> good = SecondImplementation();
  PublishAll(kRelease1, {half_synced.get()}, key_file);
  const std::string old_list = half_synced->GetFile("Prog/PROG.MD5");
  PublishAll(kRelease2, {half_synced.get(), good.get()}, key_file);
  half_synced->PutFile("Prog/PROG.MD5", old_list);
  PublishAll(kRelease2, {forged.get()}, other_key);

  ReplaceInstalledTree(kRelease1);
  env_.machine = MachineStartingAt(0, 3);
  const updater::UpdateOutcome outcome = updater::Check_Upgrade(
      OneSlot(half_synced->host() + "," + forged->host() + "," + good->host(), public_key),
      view_, env_, false);

  EXPECT_EQ(outcome.abandoned_slots, 0);
  EXPECT_EQ(InstalledTree(), kRelease2);
  ExpectNoWorkingFiles();
  // Each server in turn, the refused ones with the line that says why.
  Lines connects, refusals;
  for (const std::string& line : view_.lines) {
    if (line.starts_with("連接 FTP Server ")) connects.push_back(line);
    if (line.find("數位簽章不符") != std::string::npos ||
        line.find("不是以設定的公開金鑰") != std::string::npos) {
      refusals.push_back(line);
    }
  }
  EXPECT_EQ(connects, (Lines{"連接 FTP Server " + half_synced->host(),
                             "連接 FTP Server " + forged->host(),
                             "連接 FTP Server " + good->host()}));
  EXPECT_EQ(refusals, (Lines{"PROG.MD5 稽核列表與數位簽章不符",
                             "PROG.MD5.sig 不是以設定的公開金鑰簽署"}));
}

// One run puts the same release on every server it reaches, the AuditList
// last on each, and tells each server's outcome; a server it cannot reach
// does not stop it.
TEST_F(MirrorsTest, OnePublishRunServesEveryServer) {
  const std::unique_ptr<FtpTestServer> a = Mirror();
  const std::unique_ptr<FtpTestServer> b = SecondImplementation();
  const std::string down = "127.0.0.1:" + std::to_string(test::UnusedPort());
  RecordingView view;
  ReplaceInstalledTree(kRelease2);
  publisher::PublishInput input;
  input.source.main_executable_path = install_ + "prog";
  ASSERT_TRUE(publisher::Parse_FilePathName(input.source, '/'));
  input.source_accepted = true;
  input.user = user_;
  input.password = password_;
  RecordingPublisherEnvironment env;

  const std::vector<publisher::ServerPublishResult> results = publisher::PublishToServers(
      input, {a->host(), " " + down + " ", b->host()}, view, env);

  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].host, a->host());
  EXPECT_EQ(results[0].result.outcome, publisher::PublishOutcome::kCompleted);
  EXPECT_EQ(results[1].host, down);
  EXPECT_EQ(results[1].result.outcome, publisher::PublishOutcome::kConnectFailed);
  EXPECT_EQ(results[2].result.outcome, publisher::PublishOutcome::kCompleted);
  for (const auto& r : results) EXPECT_EQ(r.result.failed_uploads, 0) << r.host;
  // One list, written once, on both servers, with every file it names.
  const std::string list = a->GetFile("Prog/PROG.MD5");
  EXPECT_EQ(b->GetFile("Prog/PROG.MD5"), list);
  EXPECT_EQ(ReadFileBytes(install_ + "PROG.MD5"), list);  // kept: one server failed
  for (const auto& [relative, content] : kRelease2) {
    EXPECT_EQ(a->GetFile("Prog/" + relative), content) << relative;
    EXPECT_EQ(b->GetFile("Prog/" + relative), content) << relative;
  }
  // The configuration lines once, naming every server; one pause for the list.
  EXPECT_EQ(std::count(view.lines.begin(), view.lines.end(),
                       "ftp_server_N =" + a->host() + "," + down + "," + b->host()),
            1);
  EXPECT_EQ(std::count(view.lines.begin(), view.lines.end(), "產生稽核檔中 ..."), 1);
  EXPECT_EQ(std::count(view.lines.begin(), view.lines.end(), "所有程式上傳完成 !!!"), 2);
  EXPECT_EQ(std::count(view.lines.begin(), view.lines.end(), "FTP 主機 " + down + " 連線失敗"),
            1);
  EXPECT_EQ(std::count(env.sleeps.begin(), env.sleeps.end(), 2000), 1);
}

// `tide publish` with several servers: every one told apart on standard
// error, exit 1 when one failed, 0 when all took the release.
TEST_F(MirrorsTest, PublishCommandReportsEachServer) {
  const std::unique_ptr<FtpTestServer> a = Mirror();
  const std::unique_ptr<FtpTestServer> b = SecondImplementation();
  const std::string down = "127.0.0.1:" + std::to_string(test::UnusedPort());
  ReplaceInstalledTree(kRelease2);
  test::ProgramOptions options;
  options.environment = {"TIDE_FTP_PASSWORD=" + password_};
  const auto publish = [&](const std::string& hosts) {
    return test::RunProgram({TIDE_BINARY, "publish", "--host", hosts, "--user", user_,
                             install_ + "prog"},
                            options);
  };

  const test::ProgramOutcome partly = publish(a->host() + ", " + down + " ," + b->host());
  EXPECT_EQ(partly.status, 1) << partly.err;
  EXPECT_NE(partly.out.find("\nftp_server_N =" + a->host() + "," + down + "," + b->host() + "\n"),
            std::string::npos) << partly.out;
  EXPECT_NE(partly.err.find("tide publish: " + a->host() + ": published\n"
                            "tide publish: " + down + ": not published: connection failed\n"
                            "tide publish: " + b->host() + ": published\n"),
            std::string::npos) << partly.err;
  EXPECT_EQ(b->GetFile("Prog/PROG.MD5"), a->GetFile("Prog/PROG.MD5"));

  const test::ProgramOutcome all = publish(a->host() + "," + b->host());
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_FALSE(fs::exists(install_ + "PROG.MD5"));  // every server took it

  const test::ProgramOutcome malformed = publish(a->host() + ",host:notaport");
  EXPECT_EQ(malformed.status, 2);
}

// The first server is a pure function of the name (letter case aside) and
// spreads a fleet's names evenly.
TEST(FirstServerIndexTest, StableAndEvenOverAFleet) {
  EXPECT_EQ(updater::FirstServerIndex("anything", 1), 0u);
  EXPECT_EQ(updater::FirstServerIndex("PC-Sales-07", 3),
            updater::FirstServerIndex("pc-sales-07", 3));
  for (const size_t count : {2u, 3u, 5u}) {
    SCOPED_TRACE(count);
    std::vector<int> load(count, 0);
    constexpr int kMachines = 3000;
    for (int i = 1; i <= kMachines; ++i) {
      ++load[updater::FirstServerIndex("client-" + std::to_string(i), count)];
    }
    for (const int n : load) {
      const double share = static_cast<double>(n) * count / kMachines;
      EXPECT_GT(share, 0.9);
      EXPECT_LT(share, 1.1);
    }
  }
}

}  // namespace
}  // namespace tide
