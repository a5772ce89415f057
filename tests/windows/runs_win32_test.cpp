// The publish run and the update run on Windows, in process, against a real
// pyftpdlib server that with_ftp_server.py starts on the Linux side. Code
// page 950 names with a "\" second byte travel the whole way; the updater's
// own running file is replaced through its aside name; a file another
// program holds is tried again within the attempts and never half-installed.
// The tests share the one server and run one after another.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/release/config.h"
#include "common/platform/fs.h"
#include "common/platform/os.h"
#include "tests/support/file_bytes.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "common/base/text.h"
#include "publisher/publish_run.h"
#include "publisher/source_selection.h"
#include "updater/update_run.h"
#include "updater/whole_release.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::RecordingPublisherEnvironment;
using test::RecordingUpdaterEnvironment;
using test::ScopedTempDir;
using test::WriteFileBytes;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;  // relative UTF-8 path -> bytes

constexpr char kGong[] = "\xE5\x8A\x9F";             // 功: A5 5C in code page 950
constexpr char kXuGongGai[] = "\xE8\xA8\xB1\xE5\x8A\x9F\xE8\x93\x8B";  // 許功蓋

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class RunsWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(text::AnsiCodePage(), 950u) << "run with code page 950";
    host_ = Env("TIDE_TEST_FTP_HOST");
    ASSERT_FALSE(host_.empty()) << "run through with_ftp_server.py";
    // The server is shared: each test starts from an empty remote root (as
    // far as wine can see it: the server keeps CP950 names as raw bytes).
    const fs::path root = text::ToPath(Env("TIDE_TEST_FTP_ROOT"));
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    install_ = text::FromPath(dir_.path() / "apps" / text::ToPath(std::string("Prog") + kGong)) + "\\";
  }

  fs::path Installed(const std::string& relative) const { return text::ToPath(install_ + relative); }

  void Install(const Tree& tree) {
    fs::remove_all(text::ToPath(install_));
    for (const auto& [relative, bytes] : tree) WriteFileBytes(Installed(relative), bytes);
  }

  // Publishes `release` from the install path, as the operator would.
  void Publish(const Tree& release, const std::string& main_executable) {
    Install(release);
    PublishInstalled(main_executable);
  }

  // Writes `tree` below `folder` through the updater's own way to its files
  // (long paths), which reaches names and depths a plain path cannot.
  static void WriteThroughLongPaths(const std::string& folder, const Tree& tree) {
    fs::create_directories(text::ToPath(folder));
    for (const auto& [relative, bytes] : tree) {
      const size_t cut = relative.rfind('\\');
      const os::InsideFolder at = os::InsideFolder::Open(
          folder, cut == std::string::npos ? "" : relative.substr(0, cut), true);
      std::FILE* file = at.CreateFresh(relative.substr(cut + 1));
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
      std::fclose(file);
    }
  }
  static std::string ReadThroughLongPaths(const std::string& folder, const std::string& relative) {
    const size_t cut = relative.rfind('\\');
    const os::InsideFolder at = os::InsideFolder::Open(
        folder, cut == std::string::npos ? "" : relative.substr(0, cut), false);
    std::FILE* file = at.OpenExisting(relative.substr(cut + 1), "rb");
    std::string bytes;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
    std::fclose(file);
    return bytes;
  }

  // Publishes what stands in the install path.
  void PublishInstalled(const std::string& main_executable) {
    publisher::PublishInput input;
    input.source.main_executable_path = install_ + main_executable;
    ASSERT_TRUE(publisher::Parse_FilePathName(input.source, '\\'));
    input.source_accepted = true;
    input.host = host_;
    input.user = Env("TIDE_TEST_FTP_USER");
    input.password = Env("TIDE_TEST_FTP_PASSWORD");
    test::RecordingView view;
    RecordingPublisherEnvironment waits;
    const publisher::PublishResult result = publisher::BitBtn1Click(input, view, waits);
    ASSERT_EQ(result.outcome, publisher::PublishOutcome::kCompleted) << view.lines.back();
    std::string log;
    for (const std::string& line : view.lines) log += line + "\n";
    ASSERT_EQ(result.failed_uploads, 0) << log;
    list_name_ = input.source.audit_list_name;
  }

  Config OneSlot(const std::string& program, int tries) const {
    Config config;
    config.settings.download_try_count = tries;
    config.slot_count = 1;
    ProgramSlot& slot = config.slots[0];
    slot.install_directory = install_;
    slot.program_name = program;
    slot.check_file = list_name_;
    slot.ftp_server = host_;
    slot.ftp_user = Env("TIDE_TEST_FTP_USER");
    slot.ftp_password = Env("TIDE_TEST_FTP_PASSWORD");
    return config;
  }

  void ExpectInstalled(const Tree& tree) {
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(text::ToPath(install_))) {
      if (entry.is_directory()) continue;
      ++files;
      const std::string relative = text::FromPath(entry.path()).substr(install_.size());
      SCOPED_TRACE(relative);
      ASSERT_TRUE(tree.contains(relative)) << "left behind";
      EXPECT_EQ(ReadFileBytes(entry.path()), tree.at(relative));
    }
    EXPECT_EQ(files, tree.size());
  }

  ScopedTempDir dir_;
  std::string host_;
  std::string install_;
  std::string list_name_;
};

TEST_F(RunsWin32Test, PublishThenUpdateWithCodePage950Names) {
  const std::string doc = std::string(kGong) + "\\" + kXuGongGai + ".txt";
  const Tree release = {{std::string(kGong) + ".exe", "MZ version 2"},
                        {doc, "second"},
                        {"lib\\core.bin", std::string(300000, 'c')},
                        {"same.txt", "same"}};
  Publish(release, std::string(kGong) + ".exe");
  EXPECT_EQ(list_name_, std::string(kGong) + ".MD5");
  Install({{std::string(kGong) + ".exe", "MZ version 1"}, {"same.txt", "same"}});

  test::RecordingView view;
  RecordingUpdaterEnvironment env;
  const updater::UpdateOutcome outcome =
      updater::Check_Upgrade(OneSlot(std::string(kGong) + ".exe", 1), view, env, false);
  EXPECT_EQ(outcome.updated_files, 3);
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_EQ(outcome.abandoned_slots, 0);
  ExpectInstalled(release);
  EXPECT_EQ(env.kills, Lines{std::string(kGong) + ".exe"});
  EXPECT_EQ(env.starts, Lines{install_ + kGong + ".exe"});
  // The display name keeps "功" whole: the path rules never saw CP950 bytes.
  const std::string want_line = "\\Prog" + std::string(kGong) + "\\" + doc + "\t更新 ";
  EXPECT_NE(std::find_if(view.lines.begin(), view.lines.end(),
                         [&](const std::string& l) { return l.starts_with(want_line); }),
            view.lines.end());
}

// A user's own file whose name code page 950 cannot hold (an emoji) stands
// in the install folder: no published list can name it, so it is left out
// of the local list and left alone, and the update goes through, the
// program ended and started again.
TEST_F(RunsWin32Test, NameOutsideTheCodePageInTheInstallDoesNotStopTheUpdate) {
  const Tree release = {{"prog.exe", "MZ version 2"}, {"data.bin", "new data"}};
  Publish(release, "prog.exe");
  const std::string note = "\xE4\xBD\xBF\xE7\x94\xA8\xE8\x80\x85\xF0\x9F\x98\x80\xE7\xAD\x86\xE8\xA8\x98.txt";
  Install({{"prog.exe", "MZ version 1"}, {"data.bin", "old data"}, {note, "mine"}});

  test::RecordingView view;
  RecordingUpdaterEnvironment env;
  const updater::UpdateOutcome outcome =
      updater::Check_Upgrade(OneSlot("prog.exe", 1), view, env, false);
  EXPECT_EQ(outcome.updated_files, 2);
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_EQ(outcome.abandoned_slots, 0);
  EXPECT_EQ(env.kills, Lines{"prog.exe"});
  EXPECT_EQ(env.starts, Lines{install_ + "prog.exe"});
  Tree want = release;
  want[note] = "mine";
  ExpectInstalled(want);  // no list file left behind either
}

// Names a plain Win32 path cannot open (a trailing dot or space) and a file
// deeper than MAX_PATH are published and then brought to an older install
// like any other file. Device names are never a published destination (a
// line naming one is refused); installed, they are a user's own files,
// listed like any other, and stop nothing.
TEST_F(RunsWin32Test, OddNamesAndDeepFoldersArePublishedAndUpdated) {
  std::string deep;
  for (int level = 0; level < 6; ++level) deep += std::string(50, static_cast<char>('k' + level)) + "\\";
  const Tree release = {{"prog.exe", "MZ version 2"}, {"b ", "space 2"}, {"a.", "dot 2"},
                        {"sub.\\c", "in a dotted folder 2"}, {deep + "deep.txt", "deep 2"}};
  WriteThroughLongPaths(install_, release);
  PublishInstalled("prog.exe");
  for (const auto& [relative, bytes] : release) {  // back to the older install
    const size_t cut = relative.rfind('\\');
    ASSERT_TRUE(os::InsideFolder::Open(install_, cut == std::string::npos ? "" : relative.substr(0, cut),
                                       false)
                    .Remove(relative.substr(cut + 1)));
  }
  const Tree own = {{"con.txt", "mine"}, {"aux", "mine too"}, {"sub.\\NUL", "and this"}};
  WriteThroughLongPaths(install_, own);
  WriteThroughLongPaths(install_, {{"prog.exe", "MZ version 2"}, {"b ", "space 1"}});

  test::RecordingView view;
  RecordingUpdaterEnvironment env;
  const updater::UpdateOutcome outcome =
      updater::Check_Upgrade(OneSlot("prog.exe", 1), view, env, false);
  std::string log;
  for (const std::string& line : view.lines) log += line + "\n";
  EXPECT_EQ(outcome.updated_files, 4) << log;
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_EQ(outcome.abandoned_slots, 0);
  for (const Tree* tree : {&release, &own}) {
    for (const auto& [relative, bytes] : *tree) {
      EXPECT_EQ(ReadThroughLongPaths(install_, relative), bytes) << relative;
    }
  }
  EXPECT_EQ(env.starts, Lines{install_ + "prog.exe"});
}

// The same whether each file goes in as it verifies or the whole release
// goes in at once (whole_release): the aside move is part of the pass.
TEST_F(RunsWin32Test, RunningUpdaterIsReplacedThroughItsAsideName) {
  for (const bool whole_release : {false, true}) {
    SCOPED_TRACE(whole_release ? "whole release" : "file by file");
    const fs::path sample = text::ToPath(os::ExecutablePath()).parent_path() / "sample_program.exe";
    const std::string new_updater = ReadFileBytes(sample) + "version 2";
    Publish({{"TIDE_PULL.exe", new_updater}, {"a.txt", "a2"}}, "TIDE_PULL.exe");
    Install({{"a.txt", "a1"}});
    fs::copy_file(sample, Installed("TIDE_PULL.exe"));
    // The old updater runs from the install folder while it updates itself.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION running = {};
    std::wstring command = L"\"" + Installed("TIDE_PULL.exe").native() + L"\"";
    ASSERT_TRUE(CreateProcessW(Installed("TIDE_PULL.exe").c_str(), command.data(), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &running));
    WaitForInputIdle(running.hProcess, 2000);

    Config config = OneSlot("TIDE_PULL.exe", 1);
    config.slots[0].whole_release = whole_release;
    test::RecordingView view;
    RecordingUpdaterEnvironment env;
    env.exe = install_ + "TIDE_PULL.exe";
    updater::UpdateOutcome outcome = updater::Check_Upgrade(config, view, env, false);
    EXPECT_EQ(outcome.updated_files, 2);
    EXPECT_EQ(outcome.failed_files, 0);
    EXPECT_TRUE(env.kills.empty());  // the self slot is neither ended nor started
    EXPECT_TRUE(env.starts.empty());
    EXPECT_EQ(ReadFileBytes(Installed("TIDE_PULL.exe")), new_updater);
    EXPECT_EQ(ReadFileBytes(Installed("a.txt")), "a2");
    EXPECT_EQ(WaitForSingleObject(running.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // The old updater ends; the next start removes its file and finds the
    // install equal to the release.
    TerminateProcess(running.hProcess, 0);
    WaitForSingleObject(running.hProcess, 10000);
    CloseHandle(running.hProcess);
    CloseHandle(running.hThread);
    test::RecordingView next_view;
    outcome = updater::Check_Upgrade(config, next_view, env, false);
    EXPECT_EQ(outcome.updated_files, 0);
    EXPECT_NE(std::find(next_view.lines.begin(), next_view.lines.end(), "簽章吻合,無需更新 ..."),
              next_view.lines.end());
    ExpectInstalled({{"TIDE_PULL.exe", new_updater}, {"a.txt", "a2"}});
  }
}

// A whole release with one file another program holds (no sharing) through
// the pass: the files already moved go back, and the install stays the old
// release, whole.
TEST_F(RunsWin32Test, AHeldFileUndoesTheWholeRelease) {
  const Tree old_release = {{"prog.exe", "old program"}, {"a.txt", "old a"}, {"z.bin", "old z"}};
  Publish({{"prog.exe", "new program"}, {"a.txt", "new a"}, {"z.bin", "new z"}}, "prog.exe");
  Install(old_release);
  HANDLE holder = INVALID_HANDLE_VALUE;
  test::RecordingView view;
  RecordingUpdaterEnvironment env;
  env.on_sleep = [&](int) {
    if (holder == INVALID_HANDLE_VALUE) {
      holder = CreateFileW(Installed("z.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
  };
  Config config = OneSlot("prog.exe", 1);
  config.slots[0].whole_release = true;
  const updater::UpdateOutcome outcome = updater::Check_Upgrade(config, view, env, false);
  if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
  EXPECT_EQ(outcome.updated_files, 0);
  EXPECT_EQ(outcome.failed_files, 3);
  EXPECT_NE(std::find(view.lines.begin(), view.lines.end(), updater::kReleaseUndoneLine),
            view.lines.end());
  EXPECT_EQ(env.starts, Lines{install_ + "prog.exe"});  // started again, at its old version
  ExpectInstalled(old_release);
}

TEST_F(RunsWin32Test, HeldFileIsTriedAgainWithinTheAttemptsNeverHalfInstalled) {
  Publish({{"prog.exe", "same program"}, {"data.bin", "new data"}}, "prog.exe");

  struct Case {
    const char* name;
    int release_at_pause;  // the attempt pause at which the holder lets go; 0: never
    bool updated;
  };
  const Case cases[] = {{"held through every attempt", 0, false},
                        {"let go before the second attempt", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install({{"prog.exe", "same program"}, {"data.bin", "old data"}});
    // Another program takes the file, without sharing, once the folder is
    // listed (the pause before the first attempt).
    HANDLE holder = INVALID_HANDLE_VALUE;
    int pauses = 0;
    test::RecordingView view;
    RecordingUpdaterEnvironment env;
    env.on_sleep = [&](int) {
      ++pauses;
      if (pauses == 1) {
        holder = CreateFileW(Installed("data.bin").c_str(), GENERIC_READ, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      } else if (pauses == c.release_at_pause && holder != INVALID_HANDLE_VALUE) {
        CloseHandle(holder);
        holder = INVALID_HANDLE_VALUE;
      }
    };
    const updater::UpdateOutcome outcome =
        updater::Check_Upgrade(OneSlot("prog.exe", 2), view, env, false);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(outcome.updated_files, c.updated ? 1 : 0);
    EXPECT_EQ(outcome.failed_files, c.updated ? 0 : 1);
    // Old or new, whole; no part file and no aside copy left.
    ExpectInstalled({{"prog.exe", "same program"},
                     {"data.bin", c.updated ? "new data" : "old data"}});
  }
}

TEST_F(RunsWin32Test, NameOutsideTheCodePageIsRefusedBeforeAnyUpload) {
  const std::string hangul = "\xED\x95\x9C.txt";  // no form in code page 950
  Install({{"prog.exe", "program"}, {hangul, "k"}});
  publisher::PublishInput input;
  input.source.main_executable_path = install_ + "prog.exe";
  ASSERT_TRUE(publisher::Parse_FilePathName(input.source, '\\'));
  input.source_accepted = true;
  input.host = host_;
  input.user = Env("TIDE_TEST_FTP_USER");
  input.password = Env("TIDE_TEST_FTP_PASSWORD");
  test::RecordingView view;
  RecordingPublisherEnvironment waits;
  const publisher::PublishResult result = publisher::BitBtn1Click(input, view, waits);
  EXPECT_EQ(result.outcome, publisher::PublishOutcome::kConnectFailed);
  const auto named = std::find_if(view.lines.begin(), view.lines.end(), [&](const std::string& l) {
    return l.find(hangul) != std::string::npos && l.find("code page 950") != std::string::npos;
  });
  EXPECT_NE(named, view.lines.end());
  // The list is written before the login: nothing was sent to the server.
  EXPECT_EQ(std::find_if(view.lines.begin(), view.lines.end(),
                         [](const std::string& l) { return l.find("\t") != std::string::npos; }),
            view.lines.end());
}

}  // namespace
}  // namespace tide
