// The update run against a real pyftpdlib server on loopback, real files in
// a temporary folder, a recording view and a recording environment (no real
// waits, kills or starts). Every scenario asserts the exact log lines and,
// afterwards, that each installed file holds either its old or its new
// bytes and that no part file or list file is left behind. The cases that
// reach no server are in update_run_test.cpp.
#include "updater/update_run.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/release/audit_list.h"
#include "common/release/config.h"
#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/release/md5.h"
#include "common/release/working_names.h"
#include "updater/whole_release.h"
#include "tests/support/broken_retr_server.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_faults.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/unused_port.h"
#include "updater/sync_pass.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;
using test::PyFtpServer;
using test::RecordingView;
using test::ReadFileBytes;
using test::RecordingUpdaterEnvironment;
using test::ScopedTempDir;
using test::WriteFileBytes;
using Lines = std::vector<std::string>;
// Relative path below the install directory -> file content.
using Tree = std::map<std::string, std::string>;

constexpr char kClosing[] = "所有程式更新完成 !!!";

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class UpdateRunTest : public ::testing::Test {
 protected:
  explicit UpdateRunTest(std::unique_ptr<test::FtpTestServer> server =
                             std::make_unique<PyFtpServer>())
      : server_(std::move(server)), install_(base_.File("Apps/Prog/")) {
    fs::create_directories(install_);
  }

  ProgramSlot Slot() const {
    ProgramSlot slot;
    slot.install_directory = install_;
    slot.program_name = "prog";
    slot.check_file = "PROG.MD5";
    slot.ftp_server = server_->host();
    slot.ftp_user = server_->user();
    slot.ftp_password = server_->password();
    return slot;
  }

  Config OneSlot(int tries = 1) const {
    Config config;
    config.settings.download_try_count = tries;
    config.settings.process_ok_wait = 300;
    config.slot_count = 1;
    config.slots[0] = Slot();
    return config;
  }

  void ReplaceInstalledTree(const Tree& tree) {
    fs::remove_all(install_);
    fs::create_directories(install_);
    for (const auto& [relative, content] : tree) {
      WriteFileBytes(install_ + relative, content);
    }
  }

  // Makes `release` the published state the way the publisher leaves it:
  // the folder is listed at the install path (the same full path), the files
  // and the list go to <root>/Prog/. Returns the published lines.
  Lines Publish(const Tree& release) {
    ReplaceInstalledTree(release);
    std::ostringstream list;
    GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
    for (const auto& [relative, content] : release) {
      server_->PutFile("Prog/" + relative, content);
    }
    server_->PutFile("Prog/PROG.MD5", list.str());
    published_ = release;
    return LoadPublishedLines();
  }

  Lines LoadPublishedLines() {
    const std::string copy = base_.File("published.lines");
    WriteFileBytes(copy, server_->GetFile("Prog/PROG.MD5"));
    return LoadListLines(copy);
  }

  std::string Relative(const std::string& line) const {
    return std::string(SplitAuditLine(line).path).substr(install_.size());
  }

  // The lines of a slot that is not the self slot, up to the signature check.
  Lines SlotHead(const std::string& host = "") const {
    return {"",
            "終止 prog 執行中 ...",
            "產生 local_PROG.MD5 稽核列表",
            "連接 FTP Server " + (host.empty() ? server_->host() : host),
            "變更主機端目錄至 Prog",
            "取得 PROG.MD5 稽核列表",
            "稽核簽章中 ..."};
  }

  // What the pass logs for `published` when the files in `changed` are
  // downloaded at the first attempt.
  Lines SyncLines(const Lines& published, const std::set<std::string>& changed) const {
    Lines lines;
    const std::string n = std::to_string(published.size());
    for (size_t i = 0; i < published.size(); ++i) {
      const std::string relative = Relative(published[i]);
      const std::string position = "(" + std::to_string(i + 1) + "/" + n + ")";
      lines.push_back("/Prog/" + relative +
                      (changed.contains(relative) ? "\t更新 " : " ") + position);
    }
    return lines;
  }

  // After any run: every file of `old_tree` or published_ holds one of its
  // two versions, nothing else is installed besides `extra`, and neither
  // part files nor list files are left.
  void ExpectCleanTree(const Tree& old_tree, const std::set<std::string>& extra = {}) {
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      if (entry.is_directory()) continue;
      const std::string relative = entry.path().string().substr(install_.size());
      SCOPED_TRACE(relative);
      if (extra.contains(relative)) continue;
      const std::string content = ReadFileBytes(entry.path().string());
      const bool is_old = old_tree.contains(relative) && old_tree.at(relative) == content;
      const bool is_new = published_.contains(relative) && published_.at(relative) == content;
      EXPECT_TRUE(is_old || is_new) << "unexpected file or content";
    }
  }

  // Changed files, a file in a new nested folder, an unchanged file and a
  // file only installed locally.
  void ExpectChangedFilesDownloaded() {
    const Tree release = {{"prog", "#!/bin/sh\necho new\n"},
                          {"same.txt", "unchanged"},
                          {"sub/b.dat", std::string(100000, 'b')},
                          {"new/deep/c.txt", "brand new"},
                          {"new/tool.sh", "#!/bin/sh\necho tool\n"},
                          {"new/lib.so", std::string("\x7F" "ELF\x02\x01\x01\0", 8) + "code"}};
    const Lines published = Publish(release);
    const Tree old_tree = {{"prog", "#!/bin/sh\necho old\n"},
                           {"same.txt", "unchanged"},
                           {"sub/b.dat", "#!old b"},
                           {"only_local.txt", "stays"}};
    ReplaceInstalledTree(old_tree);
    fs::permissions(install_ + "prog", fs::perms(0755));
    fs::permissions(install_ + "sub/b.dat", fs::perms(0600));

    const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, true);

    const std::set<std::string> changed = {"prog", "sub/b.dat", "new/deep/c.txt",
                                           "new/tool.sh", "new/lib.so"};
    EXPECT_EQ(view_.lines,
              Concat({SlotHead(), {"簽章不符合,即將進行更新 ..."},
                      SyncLines(published, changed),
                      {"啟動 prog 執行中 ...", kClosing}}));
    EXPECT_EQ(outcome.updated_files, 5);
    EXPECT_EQ(outcome.failed_files, 0);
    EXPECT_GE(outcome.downloaded_bytes, 100000);
    for (const auto& [relative, content] : release) {
      EXPECT_EQ(ReadFileBytes(install_ + relative), content) << relative;
    }
    EXPECT_EQ(ReadFileBytes(install_ + "only_local.txt"), "stays");
    // A replaced file keeps its mode; a new one is executable when it starts
    // like a program (ELF or "#!"), the umask applied.
    const mode_t mask = umask(022);
    umask(mask);
    const std::map<std::string, unsigned> want_modes = {
        {"prog", 0755}, {"sub/b.dat", 0600}, {"new/deep/c.txt", 0644 & ~mask},
        {"new/tool.sh", 0755 & ~mask}, {"new/lib.so", 0755 & ~mask}};
    for (const auto& [relative, mode] : want_modes) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(install_ + relative).permissions()), mode)
          << relative;
    }
    // One 200 ms pause per attempt, then the final wait.
    EXPECT_EQ(env_.sleeps, (std::vector<int>{200, 200, 200, 200, 200, 300}));
    EXPECT_EQ(view_.gauge.back(), 100);
    ExpectCleanTree(old_tree);
  }

  std::unique_ptr<test::FtpTestServer> server_;
  ScopedTempDir base_;
  const std::string install_;
  Tree published_;
  RecordingView view_;
  RecordingUpdaterEnvironment env_;
};

TEST_F(UpdateRunTest, UpToDateSlotDownloadsOnlyTheList) {
  const Tree release = {{"prog", "#!/bin/sh\n"}, {"lib/a.so", "aaaa"}};
  Publish(release);

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, true);

  EXPECT_EQ(view_.lines, Concat({SlotHead(),
                                 {"簽章吻合,無需更新 ...", "啟動 prog 執行中 ...", kClosing}}));
  EXPECT_EQ(env_.kills, Lines{"prog"});
  EXPECT_EQ(env_.starts, Lines{install_ + "prog"});
  EXPECT_EQ(env_.sleeps, std::vector<int>{300});
  EXPECT_EQ(outcome.abandoned_slots, 0);
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_EQ(outcome.updated_files, 0);
  ASSERT_FALSE(view_.gauge.empty());
  EXPECT_EQ(view_.gauge.front(), 0);
  EXPECT_EQ(view_.gauge.back(), 100);
  ExpectCleanTree(release);
}

TEST_F(UpdateRunTest, ChangedAndNewFilesAreDownloaded) {
  ExpectChangedFilesDownloaded();
}

// The same against a second, independent server implementation.
class UpdateRunVsftpdTest : public UpdateRunTest {
 protected:
  UpdateRunVsftpdTest() : UpdateRunTest(StartVsftpd()) {}
  static std::unique_ptr<test::FtpTestServer> StartVsftpd() {
    if (!test::VsftpdServer::Unavailable().empty()) return std::make_unique<PyFtpServer>();
    return std::make_unique<test::VsftpdServer>();
  }
};

TEST_F(UpdateRunVsftpdTest, ChangedAndNewFilesAreDownloaded) {
  if (std::string(server_->name()) != "vsftpd") {
    GTEST_SKIP() << test::VsftpdServer::Unavailable();
  }
  ExpectChangedFilesDownloaded();
}

TEST_F(UpdateRunTest, SameLinesInAnotherOrderDownloadNothing) {
  const Tree release = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  Lines published = Publish(release);
  // The list is not sorted, so every line must be found wherever it stands.
  std::reverse(published.begin(), published.end());
  std::string list;
  for (const std::string& line : published) list += line + "\r\n";
  server_->PutFile("Prog/PROG.MD5", list);

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, false);

  EXPECT_EQ(view_.lines, Concat({SlotHead(), {"簽章不符合,即將進行更新 ..."},
                                 SyncLines(published, {}),
                                 {"啟動 prog 執行中 ...", kClosing}}));
  EXPECT_EQ(outcome.updated_files, 0);
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_TRUE(env_.sleeps.empty());
  ExpectCleanTree(release);
}

TEST_F(UpdateRunTest, RefusedConnectionAbandonsOnlyThatSlot) {
  const Tree release = {{"prog", "p"}};
  Publish(release);
  Config config = OneSlot();
  config.slot_count = 2;
  config.slots[1] = config.slots[0];
  config.slots[0].ftp_server = "127.0.0.1:" + std::to_string(test::UnusedPort());

  const UpdateOutcome outcome = Check_Upgrade(config, view_, env_, false);

  EXPECT_EQ(view_.lines,
            Concat({{"", "終止 prog 執行中 ...", "產生 local_PROG.MD5 稽核列表",
                     "連接 FTP Server " + config.slots[0].ftp_server,
                     "FTP Server " + config.slots[0].ftp_server + " 連線失敗"},
                    SlotHead(),
                    {"簽章吻合,無需更新 ...", "啟動 prog 執行中 ...", kClosing}}));
  EXPECT_EQ(env_.kills, (Lines{"prog", "prog"}));
  EXPECT_EQ(env_.starts, Lines{install_ + "prog"});  // only the second slot
  EXPECT_EQ(outcome.abandoned_slots, 1);
  ExpectCleanTree(release);
}

TEST_F(UpdateRunTest, GuardedStepFailuresAbandonTheSlot) {
  // No remote program folder; then the folder without its published list.
  const Tree installed = {{"prog", "p"}};
  ReplaceInstalledTree(installed);
  Check_Upgrade(OneSlot(), view_, env_, false);
  EXPECT_EQ(view_.lines,
            (Lines{"", "終止 prog 執行中 ...", "產生 local_PROG.MD5 稽核列表",
                   "連接 FTP Server " + server_->host(), "變更主機端目錄至 Prog",
                   "無法變更主機端目錄至 Prog", kClosing}));
  ExpectCleanTree(installed);

  server_->MakeDir("Prog");
  view_.lines.clear();
  const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, false);
  EXPECT_EQ(view_.lines,
            (Lines{"", "終止 prog 執行中 ...", "產生 local_PROG.MD5 稽核列表",
                   "連接 FTP Server " + server_->host(), "變更主機端目錄至 Prog",
                   "取得 PROG.MD5 稽核列表", "無法取得 PROG.MD5 稽核列表", kClosing}));
  EXPECT_EQ(outcome.abandoned_slots, 1);
  EXPECT_TRUE(env_.starts.empty());
  ExpectCleanTree(installed);
}

TEST_F(UpdateRunTest, ListFileThatCannotBeCreatedAbandonsTheSlot) {
  const Tree installed = {{"prog", "p"}};
  ReplaceInstalledTree(installed);
  fs::create_directory(install_ + "local_PROG.MD5");  // in the way of the list

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, false);

  EXPECT_EQ(view_.lines,
            (Lines{"", "終止 prog 執行中 ...", "產生 local_PROG.MD5 稽核列表",
                   "無法產生 local_PROG.MD5 稽核列表", kClosing}));
  EXPECT_EQ(outcome.abandoned_slots, 1);
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_TRUE(fs::is_directory(install_ + "local_PROG.MD5"));
}

TEST_F(UpdateRunTest, MissingRemoteFileIsReportedWithoutRetries) {
  const Tree release = {{"gone.dat", "new gone"}, {"prog", "p"}};
  const Lines published = Publish(release);
  const Tree old_tree = {{"gone.dat", "old gone"}, {"prog", "p"}};
  ReplaceInstalledTree(old_tree);
  fs::remove(server_->root() + "/Prog/gone.dat");

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(/*tries=*/3), view_, env_, false);

  Lines want = Concat({SlotHead(), {"簽章不符合,即將進行更新 ..."}});
  for (const std::string& line : SyncLines(published, {"gone.dat"})) {
    want.push_back(line);
    if (line.starts_with("/Prog/gone.dat\t")) {
      want.push_back("遠端 gone.dat 不存在,請聯絡管理員");
    }
  }
  want.push_back("啟動 prog 執行中 ...");
  want.push_back(kClosing);
  EXPECT_EQ(view_.lines, want);
  EXPECT_EQ(outcome.failed_files, 1);
  EXPECT_EQ(env_.sleeps, std::vector<int>{200});
  EXPECT_EQ(ReadFileBytes(install_ + "gone.dat"), "old gone");
  ExpectCleanTree(old_tree);
}

TEST_F(UpdateRunTest, DigestMismatchIsFetchedAgainFromItsStart) {
  const std::string good = "the good content!";
  const std::string bad = "the bad  content!";  // same length: resuming could not mend it
  ASSERT_EQ(good.size(), bad.size());
  Publish({{"data.bin", good}});
  const Tree old_tree = {{"data.bin", "old"}};
  ReplaceInstalledTree(old_tree);
  server_->PutFile("Prog/data.bin", bad);
  int attempts = 0;
  env_.on_sleep = [&](int) {
    // The server holds the wrong file for the first attempt only.
    if (++attempts == 2) server_->PutFile("Prog/data.bin", good);
  };

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(/*tries=*/3), view_, env_, false);

  EXPECT_EQ(view_.lines,
            Concat({SlotHead(),
                    {"簽章不符合,即將進行更新 ...", "/Prog/data.bin\t更新 (1/1)",
                     "下載 data.bin 失敗", "/Prog/data.bin\t更新 (1/1)",
                     "啟動 prog 執行中 ...", kClosing}}));
  EXPECT_EQ(ReadFileBytes(install_ + "data.bin"), good);
  EXPECT_EQ(outcome.updated_files, 1);
  EXPECT_EQ(outcome.failed_files, 0);
  ExpectCleanTree(old_tree);
}

TEST_F(UpdateRunTest, EveryAttemptMismatchingLeavesTheInstalledFile) {
  Publish({{"data.bin", "published"}});
  const Tree old_tree = {{"data.bin", "installed"}};
  ReplaceInstalledTree(old_tree);
  server_->PutFile("Prog/data.bin", "corrupted on the server");

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(/*tries=*/2), view_, env_, false);

  EXPECT_EQ(view_.lines,
            Concat({SlotHead(),
                    {"簽章不符合,即將進行更新 ...", "/Prog/data.bin\t更新 (1/1)",
                     "下載 data.bin 失敗", "/Prog/data.bin\t更新 (1/1)",
                     "下載 data.bin 失敗", "啟動 prog 執行中 ...", kClosing}}));
  EXPECT_EQ(ReadFileBytes(install_ + "data.bin"), "installed");
  EXPECT_EQ(outcome.failed_files, 1);
  EXPECT_EQ(outcome.updated_files, 0);
  ExpectCleanTree(old_tree);
}

TEST_F(UpdateRunTest, BrokenTransferResumesIntoThePartFile) {
  std::string good(200000, '\0');
  for (size_t i = 0; i < good.size(); ++i) good[i] = static_cast<char>(i * 7 % 251);
  Publish({{"data.bin", good}});
  test::BrokenRetrServer scripted(
      {{"PROG.MD5", server_->GetFile("Prog/PROG.MD5")}, {"data.bin", good}}, "data.bin");
  const Tree old_tree = {{"data.bin", "old"}};
  ReplaceInstalledTree(old_tree);
  Config config = OneSlot(/*tries=*/3);
  config.slots[0].ftp_server = scripted.host();
  std::string part_before_second_attempt;
  std::string installed_before_second_attempt;
  env_.on_sleep = [&](int) {
    if (env_.sleeps.size() != 2) return;
    part_before_second_attempt = ReadFileBytes(install_ + PartNameFor("data.bin"));
    installed_before_second_attempt = ReadFileBytes(install_ + "data.bin");
  };

  const UpdateOutcome outcome = Check_Upgrade(config, view_, env_, false);

  EXPECT_EQ(view_.lines,
            Concat({SlotHead(scripted.host()),
                    {"簽章不符合,即將進行更新 ...", "/Prog/data.bin\t更新 (1/1)",
                     "下載 data.bin 失敗", "/Prog/data.bin\t更新 (1/1)",
                     "啟動 prog 執行中 ...", kClosing}}));
  // The broken attempt left the installed file alone and half a part file,
  // and the next attempt asked for the rest only.
  EXPECT_EQ(installed_before_second_attempt, "old");
  EXPECT_EQ(part_before_second_attempt, good.substr(0, good.size() / 2));
  const std::vector<std::string> commands = scripted.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      "REST " + std::to_string(good.size() / 2)),
            commands.end());
  EXPECT_EQ(ReadFileBytes(install_ + "data.bin"), good);
  EXPECT_EQ(outcome.updated_files, 1);
  EXPECT_EQ(outcome.failed_files, 0);
  ExpectCleanTree(old_tree);
}

TEST_F(UpdateRunTest, RemoteDirectoryChangesOnlyWhenItDiffers) {
  const Tree release = {{"x/a", "A"}, {"x/b", "B"}, {"y/c", "C"}, {"top", "T"}, {"x/e", "E"}};
  const Lines published = Publish(release);
  std::map<std::string, std::string> served = {{"PROG.MD5", server_->GetFile("Prog/PROG.MD5")}};
  for (const auto& [relative, content] : release) {
    served[fs::path(relative).filename().string()] = content;
  }
  test::BrokenRetrServer scripted(served, /*fragile=*/"");
  ReplaceInstalledTree({});
  Config config = OneSlot();
  config.slots[0].ftp_server = scripted.host();

  const UpdateOutcome outcome = Check_Upgrade(config, view_, env_, false);

  // The root "/" and the display name meet as "//Prog/...".
  Lines want_cwd = {"CWD Prog"};
  for (const std::string& line : published) {
    const std::string folder = fs::path(Relative(line)).parent_path().string();
    const std::string cwd = "CWD //Prog/" + (folder.empty() ? "" : folder + "/");
    if (want_cwd.back() != cwd) want_cwd.push_back(cwd);
  }
  Lines cwd;
  for (const std::string& command : scripted.commands()) {
    if (command.starts_with("CWD ")) cwd.push_back(command);
  }
  EXPECT_EQ(cwd, want_cwd);
  EXPECT_EQ(outcome.updated_files, 5);
  for (const auto& [relative, content] : release) {
    EXPECT_EQ(ReadFileBytes(install_ + relative), content) << relative;
  }
}

TEST_F(UpdateRunTest, DestinationsOutsideTheInstallDirectoryAreRefused) {
  Publish({{"ok.txt", "ok"}});
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF";
  // Lines a tampered list could hold: another folder, a ".." escape, and the
  // install directory in another letter case (another folder on POSIX).
  std::string list = server_->GetFile("Prog/PROG.MD5");
  list += base_.File("Other/evil.txt\t") + digest + "\r\n";
  list += install_ + "sub/../../evil2.txt\t" + digest + "\r\n";
  list += base_.File("Apps/PROG/evil3.txt\t") + digest + "\r\n";
  server_->PutFile("Prog/PROG.MD5", list);
  server_->PutFile("Prog/evil2.txt", "x");
  const Tree old_tree = {{"ok.txt", "ok"}};
  ReplaceInstalledTree(old_tree);

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(/*tries=*/2), view_, env_, false);

  EXPECT_EQ(view_.lines,
            Concat({SlotHead(),
                    {"簽章不符合,即將進行更新 ...", "/Prog/ok.txt (1/4)",
                     "下載 evil.txt 失敗", "下載 evil2.txt 失敗", "下載 evil3.txt 失敗",
                     "啟動 prog 執行中 ...", kClosing}}));
  EXPECT_EQ(outcome.failed_files, 3);
  EXPECT_TRUE(env_.sleeps.empty());
  EXPECT_FALSE(fs::exists(base_.File("Other")));
  EXPECT_FALSE(fs::exists(base_.File("Apps/evil2.txt")));
  EXPECT_FALSE(fs::exists(base_.File("Apps/PROG")));
  ExpectCleanTree(old_tree);
}

// A dry run looks at everything an update would and changes nothing: no
// program is stopped or started, no pause is made, the install folder stays
// as it was (no list file either), and the record names what would come.
TEST_F(UpdateRunTest, DryRunPlansWithoutTouchingTheInstallFolder) {
  Publish({{"prog", "#!/bin/sh\necho new\n"},
           {"same.txt", "unchanged"},
           {"sub/b.dat", std::string(100000, 'b')}});
  std::string list = server_->GetFile("Prog/PROG.MD5");
  list += install_ + "sub/../../evil.txt\t0123456789ABCDEF0123456789ABCDEF\r\n";
  list += install_ + "gone.txt\t0123456789ABCDEF0123456789ABCDEF\r\n";
  server_->PutFile("Prog/PROG.MD5", list);
  const Tree old_tree = {{"prog", "#!/bin/sh\necho old\n"}, {"same.txt", "unchanged"}};
  ReplaceInstalledTree(old_tree);
  std::vector<SlotRecord> records;
  UpdateMode mode;
  mode.dry_run = true;
  mode.records = &records;

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, false, mode);

  Lines head = SlotHead();
  head.erase(head.begin() + 1);  // nothing is stopped
  EXPECT_EQ(view_.lines, Concat({head, {"簽章不符合,即將進行更新 ...", kClosing}}));
  EXPECT_TRUE(env_.kills.empty());
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_TRUE(env_.sleeps.empty());
  EXPECT_EQ(outcome.abandoned_slots + outcome.failed_files + outcome.updated_files, 0);
  ASSERT_EQ(records.size(), 1u);
  const SlotRecord& record = records[0];
  EXPECT_EQ(record.outcome, SlotOutcome::kPending);
  ASSERT_EQ(record.pending.size(), 2u);
  EXPECT_EQ(record.pending[0].name, "/Prog/sub/b.dat");  // in list order
  EXPECT_EQ(record.pending[0].size, 100000);
  EXPECT_EQ(record.pending[1].name, "/Prog/prog");
  EXPECT_EQ(record.pending[1].size, 19);
  ASSERT_EQ(record.refused.size(), 1u);
  EXPECT_NE(record.refused[0].name.find("evil.txt"), std::string::npos);
  ASSERT_EQ(record.failed.size(), 1u);  // not on the server
  EXPECT_EQ(record.failed[0].name, "/Prog/gone.txt");
  EXPECT_TRUE(record.updated.empty());
  Tree installed;
  for (const auto& entry : fs::recursive_directory_iterator(install_)) {
    if (entry.is_regular_file()) {
      installed[entry.path().string().substr(install_.size())] =
          ReadFileBytes(entry.path().string());
    }
  }
  EXPECT_EQ(installed, old_tree);
}

// The records of a run with one slot updated and one abandoned; the pause
// before each attempt is the configured one.
TEST_F(UpdateRunTest, RecordsTellEachSlotsOutcomeAndThePauseIsConfigured) {
  Publish({{"prog", "#!/bin/sh\necho new\n"}, {"b.dat", std::string(5000, 'b')}});
  ReplaceInstalledTree({{"prog", "#!/bin/sh\necho old\n"}});
  Config config = OneSlot();
  config.settings.download_pause_ms = 7;
  config.slot_count = 2;
  config.slots[1] = Slot();
  config.slots[1].program_name = "other";
  config.slots[1].ftp_password = "wrong";
  std::vector<SlotRecord> records;
  UpdateMode mode;
  mode.records = &records;

  Check_Upgrade(config, view_, env_, false, mode);

  EXPECT_EQ(env_.sleeps, (std::vector<int>{7, 7}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].program, "prog");
  EXPECT_EQ(records[0].server, server_->host());
  EXPECT_EQ(records[0].outcome, SlotOutcome::kUpdated);
  EXPECT_EQ(records[0].abandoned_at, "");
  ASSERT_EQ(records[0].updated.size(), 2u);
  EXPECT_EQ(records[0].updated[0].name, "/Prog/b.dat");
  EXPECT_EQ(records[0].updated[0].size, 5000);
  EXPECT_GE(records[0].bytes, 5000 + 20);
  EXPECT_FALSE(records[0].verified);
  EXPECT_EQ(records[1].program, "other");
  EXPECT_EQ(records[1].outcome, SlotOutcome::kAbandoned);
  EXPECT_EQ(records[1].abandoned_at, kStepConnect);
  EXPECT_TRUE(records[1].updated.empty());
}

TEST_F(UpdateRunTest, SelfSlotIsUpdatedButNeitherStoppedNorStarted) {
  Publish({{"prog", "new self"}});
  const Tree old_tree = {{"prog", "old self"}};
  ReplaceInstalledTree(old_tree);
  std::string own = install_ + "PROG";
  for (char& c : own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  env_.exe = own;  // the same path in other letter case

  Check_Upgrade(OneSlot(), view_, env_, false);

  EXPECT_EQ(view_.lines,
            (Lines{"", "產生 local_PROG.MD5 稽核列表", "連接 FTP Server " + server_->host(),
                   "變更主機端目錄至 Prog", "取得 PROG.MD5 稽核列表", "稽核簽章中 ...",
                   "簽章不符合,即將進行更新 ...", "/Prog/prog\t更新 (1/1)", kClosing}));
  EXPECT_TRUE(env_.kills.empty());
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_EQ(ReadFileBytes(install_ + "prog"), "new self");
  ExpectCleanTree(old_tree);
}

// Files no run can read (a FIFO, a socket, a device, a file even root
// reads no byte of) are left out of the local list, each with a line that
// names it, and never stop the run: the program is started again, the next
// slot is handled, and a published file at such a name is brought like a
// missing one.
TEST_F(UpdateRunTest, UnreadableInstalledFilesAreLeftOutAndTheRunGoesOn) {
  Publish({{"prog", "p"}, {"fifo", "fifo v2"}});
  ReplaceInstalledTree({{"prog", "p"}});
  std::vector<std::string> odd = {"fifo", "mem"};
  ASSERT_EQ(mkfifo((install_ + "fifo").c_str(), 0644), 0);
  fs::create_symlink("/proc/self/mem", install_ + "mem");  // EIO from its start
  if (mknod((install_ + "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) odd.push_back("null");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = install_ + "sock";
  if (socket_path.size() < sizeof address.sun_path) {
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    odd.push_back("sock");
  }
  close(listener);
  Config config = OneSlot();
  config.slot_count = 2;
  config.slots[1] = config.slots[0];

  const UpdateOutcome outcome = Check_Upgrade(config, view_, env_, true);

  for (const std::string& name : odd) {
    const std::string line = "無法讀取 " + install_ + name + ",不列入 local_PROG.MD5 稽核列表";
    // Once per slot, but the FIFO was replaced by the first.
    EXPECT_EQ(std::count(view_.lines.begin(), view_.lines.end(), line), name == "fifo" ? 1 : 2)
        << name;
  }
  EXPECT_EQ(std::count(view_.lines.begin(), view_.lines.end(), "啟動 prog 執行中 ..."), 2);
  EXPECT_EQ(view_.lines.back(), kClosing);
  EXPECT_EQ(outcome.updated_files, 1);
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_EQ(env_.starts.size(), 2u);
  EXPECT_EQ(ReadFileBytes(install_ + "fifo"), "fifo v2");
  EXPECT_FALSE(fs::exists(install_ + "local_PROG.MD5"));
}

TEST_F(UpdateRunTest, DanglingLinkIsReplacedByTheUpdate) {
  Publish({{"prog", "p"}, {"plugin.so", "plugin v2"}});
  ReplaceInstalledTree({{"prog", "p"}});
  fs::create_symlink(base_.File("gone/plugin.so"), install_ + "plugin.so");

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, false);

  EXPECT_EQ(outcome.updated_files, 1);
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_EQ(view_.lines.back(), kClosing);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_ + "plugin.so")));
  EXPECT_EQ(ReadFileBytes(install_ + "plugin.so"), "plugin v2");
  EXPECT_FALSE(fs::exists(base_.File("gone")));
}

TEST_F(UpdateRunTest, SelfSlotIsFoundThroughALinkedFolder) {
  // The updater runs from its real path; its slot names it through a link.
  fs::create_directory_symlink(base_.File("Apps"), base_.File("Linked"));
  const std::string linked_install = base_.File("Linked/Prog/");
  ReplaceInstalledTree({{"prog", "new self"}});
  std::ostringstream list;
  GetFileList(linked_install, PublisherLeaveOut("PROG.MD5", ""), list);
  server_->PutFile("Prog/prog", "new self");
  server_->PutFile("Prog/PROG.MD5", list.str());
  published_ = {{"prog", "new self"}};
  const Tree old_tree = {{"prog", "old self"}};
  ReplaceInstalledTree(old_tree);
  env_.exe = install_ + "prog";
  Config config = OneSlot();
  config.slots[0].install_directory = linked_install;

  const UpdateOutcome outcome = Check_Upgrade(config, view_, env_, false);

  EXPECT_TRUE(env_.kills.empty());
  EXPECT_TRUE(env_.starts.empty());
  EXPECT_EQ(outcome.updated_files, 1);
  EXPECT_EQ(ReadFileBytes(install_ + "prog"), "new self");
  // Another program of that folder is no self slot, whatever its name.
  view_.lines.clear();
  env_.exe = base_.File("elsewhere/prog");
  WriteFileBytes(env_.exe, "another updater");
  Check_Upgrade(config, view_, env_, false);
  EXPECT_EQ(env_.kills, Lines{"prog"});
  EXPECT_EQ(env_.starts, Lines{linked_install + "prog"});
  ExpectCleanTree(old_tree);
}

// Everything below `root` except the folder `skip`: per path its kind, mode,
// link target or content digest. Links are recorded, never followed.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    if ((path + "/").starts_with(skip)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = it->symlink_status();
    std::string what = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      what += "folder";
    } else {
      what += "file " + GetFileMD5(it->path());
    }
    state[path.substr(root.size())] = what;
  }
  return state;
}

std::string DigestOf(const std::string& bytes) {
  Md5 md5;
  md5.Update(bytes);
  return DigestToHex(md5.Final());
}

// Published lists and install folders as an attacker (a hostile server, or
// someone who planted links in the install folder) would craft them. Each
// case: nothing outside the install folder changes, no installed file is
// lost, and the good lines of the same list are installed all the same.
TEST_F(UpdateRunTest, HostileListsAndLinksStayInsideTheInstallFolder) {
  const std::string canary = base_.File("canary");  // outside the install folder
  const std::string apps = base_.File("Apps");
  struct Hostile {
    std::string path_field;  // "@" stands for the install directory
    std::string remote;      // where the server holds it, below Prog/ (empty: nowhere)
    std::string content;
  };
  struct Case {
    const char* name;
    std::vector<Hostile> lines;
    std::function<void()> plant;
    Tree keep = {};  // planted in the install folder; must stay as it is
  };
  const auto link = [](const std::string& target, const std::string& at) {
    return [=] { fs::create_symlink(target, at); };
  };
  const std::string install = install_;
  const Case cases[] = {
      {"linked sub-folder", {{"@lib/x.so", "lib/x.so", "evil"}},
       link(canary, install + "lib")},
      {"linked sub-folder, new folders below it", {{"@lib/new/x.so", "lib/new/x.so", "evil"}},
       link(canary, install + "lib")},
      {"linked folder one level down", {{"@sub/inner/x", "sub/inner/x", "evil"}},
       link(canary, install + "sub/inner")},
      {"dangling link as a folder", {{"@gone/x", "gone/x", "evil"}},
       link(canary + "/made", install + "gone")},
      {"NUL cuts the name of an installed file",
       {{std::string("@sub/keep.txt\0x", 15), "", "evil"}}, nullptr},
      {"NUL through a linked folder",
       {{std::string("@out/victim\0x", 13), "", "evil"}},
       link(canary, install + "out")},
      {"link at the part file", {}, link(canary + "/victim", install + PartNameFor("good.txt"))},
      {"link at the part file in a sub-folder", {},
       link(canary + "/victim", install + "sub/" + PartNameFor("new.txt"))},
      {"program files named like working files of old", {}, nullptr,
       {{"good.txt.tide-part", "program data"}, {"sub/new.txt.tide-old", "more data"}}},
      {"line naming the lock", {{"@.tide~lock", ".tide~lock", "evil"}}, nullptr},
      {"line naming a part file", {{"@sub/" + PartNameFor("keep.txt"), "", "evil"}}, nullptr},
      {"line naming an aside copy", {{"@" + AsideNameFor("prog"), "", "evil"}}, nullptr},
      // Refused before any command: a server that answers "500 Command too
      // long" would otherwise stop the run.
      {"path field of 1 MiB", {{"@" + std::string(1 << 20, 'a'), "", "evil"}}, nullptr},
      {"path longer than any path in short names",
       {{"@" + [] { std::string s; for (int i = 0; i < 500; ++i) s += "abcdefgh/"; return s + "x"; }(),
         "", "evil"}},
       nullptr},
      {"link at the published list copy", {}, link(canary + "/victim", install + "PROG.MD5")},
      {"link at the local list", {}, link(canary + "/victim", install + "local_PROG.MD5")},
      {"link at a new file's name", {}, link(canary + "/victim", install + "good.txt")},
      {"hard link at a changed file's name", {},
       [&] {
         fs::remove(install + "prog");
         fs::create_hard_link(canary + "/victim", install + "prog");
       }},
      {"file where a folder should be", {{"@mine.txt/x", "mine.txt/x", "evil"}}, nullptr},
      {"line naming an installed folder", {{"@data", "data", "evil"}}, nullptr},
      {"dot-dot escape", {{"@sub/../../escaped", "escaped", "evil"}}, nullptr},
      {"another folder", {{apps + "/Other/evil", "Other/evil", "evil"}}, nullptr},
      {"install folder in other letter case", {{apps + "/PROG/evil", "PROG/evil", "evil"}},
       nullptr},
      {"prefix without separator", {{apps + "/Prog2/evil", "Prog2/evil", "evil"}}, nullptr},
  };
  const Tree release = {{"prog", "#!/bin/sh\necho v2\n"},
                        {"good.txt", "good v2"},
                        {"sub/keep.txt", "keep"},
                        {"sub/new.txt", "new in v2"}};
  const Tree installed = {{"prog", "#!/bin/sh\necho v1\n"},
                          {"sub/keep.txt", "keep"},
                          {"mine.txt", "only here"},
                          {"data/local.cfg", "local settings"}};
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result.total_part_count();
    Lines list = Publish(release);
    for (const Hostile& h : c.lines) {
      std::string field = h.path_field;
      if (field.starts_with("@")) field.replace(0, 1, install_);
      list.insert(list.begin() + 1, field + "\t" + DigestOf(h.content));
      if (!h.remote.empty()) server_->PutFile("Prog/" + h.remote, h.content);
    }
    std::string text;
    for (const std::string& line : list) text += line + "\r\n";
    server_->PutFile("Prog/PROG.MD5", text);
    ReplaceInstalledTree(installed);
    fs::remove_all(canary);
    WriteFileBytes(canary + "/victim", "victim");
    WriteFileBytes(canary + "/inner/file", "inner");
    if (c.plant) c.plant();
    for (const auto& [relative, bytes] : c.keep) WriteFileBytes(install_ + relative, bytes);
    const auto outside_before = Snapshot(base_.path().string(), install_);

    try {
      RecordingView view;
      RecordingUpdaterEnvironment env;
      const UpdateOutcome outcome = Check_Upgrade(OneSlot(/*tries=*/2), view, env, false);
      EXPECT_EQ(outcome.updated_files, 3);  // prog, good.txt, sub/new.txt
      EXPECT_EQ(outcome.failed_files, static_cast<int>(c.lines.size()));
      EXPECT_EQ(view.lines.back(), kClosing);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the run stopped: " << error.what();
    }

    EXPECT_EQ(Snapshot(base_.path().string(), install_), outside_before);
    const auto content = [](const std::string& path) {
      return fs::exists(path) ? ReadFileBytes(path) : std::string("(missing)");
    };
    for (const auto& [relative, bytes] : release) {
      EXPECT_EQ(content(install_ + relative), bytes) << relative;
    }
    EXPECT_EQ(content(install_ + "mine.txt"), "only here");
    for (const auto& [relative, bytes] : c.keep) {
      EXPECT_EQ(content(install_ + relative), bytes) << relative;
    }
    EXPECT_EQ(content(install_ + "data/local.cfg"), "local settings");
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(kWorkingPrefix) &&
                   entry.path().filename() != kLockName)
          << entry.path();
    }
    if (result.total_part_count() == parts_before) ++held;
  }
  std::printf("hostile update cases: %zu tried, %d held\n", std::size(cases), held);
}

// Swaps the folder and the link at `a` and `b` in one step.
void Exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

// The line is checked once; a folder on its way swapped for a link after
// that (at the pause before an attempt) must not be written through, and
// the next attempt, through the real folder again, installs the file.
TEST_F(UpdateRunTest, FolderSwappedForALinkAfterTheCheckIsNeverFollowed) {
  const std::string canary = base_.File("canary");
  const Tree release = {{"prog", "v2"}, {"lib/x.so", "lib v2"}, {"lib/new/y.so", "y v2"}};
  Publish(release);
  struct Case { const char* name; std::set<int> swap_at_pauses; int want_updated; };
  const Case cases[] = {
      {"swapped at the first pause, for good", {1}, 0},
      {"swapped back at the pause of the retry", {1, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceInstalledTree({{"prog", "v2"}, {"lib/x.so", "lib v1"}});
    fs::remove_all(canary);
    WriteFileBytes(canary + "/x.so", "victim");
    fs::create_directory_symlink(canary, install_ + "lib.link");
    const auto canary_before = Snapshot(canary, "//");
    int pauses = 0;
    RecordingView view;
    RecordingUpdaterEnvironment env;
    env.on_sleep = [&](int ms) {
      if (ms == kAttemptPauseMs && c.swap_at_pauses.contains(++pauses)) {
        Exchange(install_ + "lib", install_ + "lib.link");
      }
    };
    const UpdateOutcome outcome = Check_Upgrade(OneSlot(/*tries=*/2), view, env, false);
    EXPECT_EQ(outcome.updated_files, c.want_updated);
    EXPECT_EQ(Snapshot(canary, "//"), canary_before);
    if (fs::is_symlink(install_ + "lib")) Exchange(install_ + "lib", install_ + "lib.link");
    EXPECT_EQ(ReadFileBytes(install_ + "lib/x.so"), c.want_updated ? "lib v2" : "lib v1");
  }
}

// A process keeps swapping a folder of the install folder for a link to
// another folder while runs go on: whichever way each step meets, nothing
// is ever written outside the install folder. Many runs, a bounded loop.
TEST_F(UpdateRunTest, FolderSwappingRacerNeverGetsAWriteOutside) {
  const std::string canary = base_.File("canary");
  Tree release = {{"prog", "v2"}};
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    release[std::string("lib/") + name] = std::string(20000, *name);
  }
  release["lib/deep/z"] = "z v2";
  Publish(release);
  int wrote_outside = 0;
  constexpr int kRuns = 25;
  for (int run = 0; run < kRuns; ++run) {
    ReplaceInstalledTree({{"prog", "v2"}, {"lib/a", "old"}});
    fs::remove_all(canary);
    WriteFileBytes(canary + "/a", "victim");
    fs::create_directory_symlink(canary, install_ + "lib.link");
    const auto canary_before = Snapshot(canary, "//");
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      while (!stop) {
        renameat2(AT_FDCWD, (install_ + "lib").c_str(), AT_FDCWD,
                  (install_ + "lib.link").c_str(), RENAME_EXCHANGE);
      }
    });
    try {
      RecordingView view;
      RecordingUpdaterEnvironment env;
      Check_Upgrade(OneSlot(/*tries=*/3), view, env, false);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the run stopped: " << error.what();
    }
    stop = true;
    racer.join();
    if (Snapshot(canary, "//") != canary_before) ++wrote_outside;
  }
  EXPECT_EQ(wrote_outside, 0) << "of " << kRuns << " runs";
}

// Ctrl-C at the pause before the second download: the first file is in, the
// rest stays old, no list or part file is left, the stopped program is
// started again, and the run ends without its closing line.
TEST_F(UpdateRunTest, InterruptionCleansUpAndStartsTheProgramAgain) {
  const Tree release = {{"prog", "#!/bin/sh\necho new\n"}, {"a.txt", "new a"},
                        {"b.txt", "new b"}};
  Publish(release);
  const Tree old_tree = {{"prog", "#!/bin/sh\necho old\n"}, {"a.txt", "old a"},
                         {"b.txt", "old b"}};
  ReplaceInstalledTree(old_tree);
  int pauses = 0;
  env_.on_sleep = [&](int) {
    if (++pauses == 2) RequestInterruption(2);
  };

  const UpdateOutcome outcome = Check_Upgrade(OneSlot(), view_, env_, true);
  ClearInterruption();

  EXPECT_EQ(outcome.interrupted_by, 2);
  EXPECT_EQ(outcome.interrupted_program, "prog");
  EXPECT_EQ(outcome.updated_files, 1);
  EXPECT_EQ(env_.starts, Lines{install_ + "prog"});
  ASSERT_FALSE(view_.lines.empty());
  EXPECT_EQ(view_.lines.back(), "啟動 prog 執行中 ...");
  EXPECT_EQ(std::count(view_.lines.begin(), view_.lines.end(), kClosing), 0);
  // No final wait: only the two pauses.
  EXPECT_EQ(env_.sleeps, (std::vector<int>{200, 200}));
  int new_files = 0;
  for (const auto& [relative, content] : release) {
    new_files += ReadFileBytes(install_ + relative) == content ? 1 : 0;
  }
  EXPECT_EQ(new_files, 1);
  EXPECT_FALSE(fs::exists(install_ + "PROG.MD5"));
  EXPECT_FALSE(fs::exists(install_ + "local_PROG.MD5"));
  ExpectCleanTree(old_tree);
}

}  // namespace
}  // namespace tide::updater

namespace tide::updater {
namespace {

// The disk refuses every operation of one kind (or of any kind) from the
// K-th on, for every K, in a run of a plain slot and of a whole-release
// one: after that run, after the next one (server down, then up), every
// file is wholly old or wholly new, none is lost, and the last run leaves
// the new release with no working file. A program left stopped may be on a
// mix only for a whole-release slot that says so.
TEST_F(UpdateRunTest, EveryFaultFromTheKthOnLeavesWholeFiles) {
  const Tree release = {{"prog", "#!/bin/sh\necho new\n"}, {"a.dat", "new a"},
                        {"sub/b.dat", "new b"}, {"new/c.dat", "new c"}};
  const Tree old_tree = {{"prog", "#!/bin/sh\necho old\n"}, {"a.dat", "old a"},
                         {"sub/b.dat", "old b"}};
  Publish(release);
  // "old", "new", "a mix", or a file lost or damaged.
  const auto files = [&] {
    bool old_seen = false, new_seen = false;
    for (const auto& [relative, content] : release) {
      if (!fs::is_regular_file(install_ + relative)) {
        if (old_tree.contains(relative)) return "lost " + relative;
        old_seen = true;
        continue;
      }
      const std::string bytes = ReadFileBytes(install_ + relative);
      if (bytes == content) {
        new_seen = true;
      } else if (old_tree.contains(relative) && bytes == old_tree.at(relative)) {
        old_seen = true;
      } else {
        return "damaged " + relative;
      }
    }
    return std::string(new_seen ? (old_seen ? "a mix" : "new") : "old");
  };
  for (const bool whole : {false, true}) {
    Config config = OneSlot();
    config.slots[0].whole_release = whole;
    Config down = config;
    down.slots[0].ftp_server = "127.0.0.1:" + std::to_string(test::UnusedPort());
    for (const test::FaultKind& kind : test::kFaultKinds) {
      test::FileFaults faults(kind);
      ReplaceInstalledTree(old_tree);
      faults.Arm(-1);
      Check_Upgrade(config, view_, env_, false);
      faults.Disarm();
      const int count = faults.seen();
      for (int fail_from = 0; fail_from < count; ++fail_from) {
        SCOPED_TRACE(std::string(whole ? "whole release, " : "plain, ") + kind.name +
                     " operations fail from " + std::to_string(fail_from));
        ReplaceInstalledTree(old_tree);
        view_.lines.clear();
        env_.starts.clear();
        faults.Arm(fail_from);
        Check_Upgrade(config, view_, env_, false);
        faults.Disarm();
        // A plain slot passes over a file it could not install.
        const std::string after = files();
        EXPECT_TRUE(after == "old" || after == "new" || after == "a mix") << after;
        if (whole && after == "a mix") {
          EXPECT_TRUE(env_.starts.empty());
          EXPECT_NE(std::find(view_.lines.begin(), view_.lines.end(), kMixLeftStoppedLine),
                    view_.lines.end());
        }
        Check_Upgrade(down, view_, env_, false);
        const std::string next = files();
        EXPECT_TRUE(next == "old" || next == "new" || (!whole && next == "a mix")) << next;
        Check_Upgrade(config, view_, env_, false);
        EXPECT_EQ(files(), "new");
        ExpectCleanTree(old_tree);
        for (const auto& entry : fs::recursive_directory_iterator(install_)) {
          EXPECT_FALSE(entry.path().filename().string().starts_with(kWorkingPrefix))
              << entry.path();
        }
      }
    }
  }
}

TEST(SyncPassPipelineTest, NoopRepliesAreReadLaterAndAFailureStopsThePass) {
  ScopedTempDir base;
  const std::string install = base.File("Prog/");
  fs::create_directories(install);
  const std::string same(32, 'A');
  std::string local;
  std::string published;
  for (const char* name : {"a", "b", "c"}) {
    local += install + name + "\t" + same + "\r\n";
    published += install + name + "\t" + same + "\r\n";
  }
  published += install + "d\t" + std::string(32, 'B') + "\r\n";  // changed
  WriteFileBytes(base.File("local_PROG.MD5"), local);
  WriteFileBytes(base.File("PROG.MD5"), published);

  test::ScriptedFtpServer server([](test::ScriptedSession& s) {
    s.Login();
    // Every NOOP arrives before any reply is sent: none waited for its own.
    for (int i = 0; i < 4; ++i) s.Expect("NOOP", "");
    s.Reply("200 ok");
    s.Reply("421 Timeout, closing.");
    s.Reply("200 ok");
    s.Reply("200 ok");
    s.WaitForClose(std::chrono::milliseconds(5000));
  });
  FtpClient client(std::chrono::milliseconds(5000));
  client.Connect(server.host(), "user", "password");
  ProgramSlot slot;
  slot.install_directory = install;
  slot.program_name = "prog";
  slot.check_file = "PROG.MD5";
  // The pass alone: a slot that takes patches asks for their index first.
  slot.deltas = false;
  SyncInput input;
  input.slot = &slot;
  input.program_folder_name = "Prog";
  input.remote_root = "/";
  input.published_list = base.File("PROG.MD5");
  input.local_list = base.File("local_PROG.MD5");
  RecordingView view;
  RecordingUpdaterEnvironment env;
  int64_t transfer_size = 0;

  try {
    RunSyncPass(input, client, view, env, transfer_size);
    FAIL() << "the pass went on after a failed NOOP";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.reply_code(), 421) << e.what();
  }
  // The failure of line 2's NOOP is read before the changed line's first
  // command: the unchanged lines sent before that point are logged.
  EXPECT_EQ(view.lines, (Lines{"/Prog/a (1/4)", "/Prog/b (2/4)", "/Prog/c (3/4)"}));
  EXPECT_TRUE(env.sleeps.empty());
  client.Disconnect();
  const Lines commands = server.commands();
  EXPECT_EQ(Lines(commands.begin() + 4, commands.end()),
            (Lines{"NOOP", "NOOP", "NOOP", "NOOP"}));
  EXPECT_EQ(server.failure(), "");
}

}  // namespace
}  // namespace tide::updater
