// The publish run against a real pyftpdlib server on loopback: the exact log
// lines, the remote tree it leaves, and its failure paths. Waits are recorded,
// not slept. The input checks, which end the run before any server, are in
// publish_run_test.cpp.
#include "publisher/publish_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "publisher/source_selection.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/unused_port.h"

namespace tide::publisher {
namespace {

namespace fs = std::filesystem;
using test::PyFtpServer;
using test::RecordingPublisherEnvironment;
using test::RecordingView;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

using Lines = std::vector<std::string>;

// Every regular file below `folder`, by path relative to it, with its bytes.
std::map<std::string, std::string> TreeOf(const std::string& folder) {
  // Folders leave no entry of their own, so an empty one does not show; Snapshot further down
  // records them. The sorted keys make the order in which the directory is walked irrelevant when
  // two trees are compared.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      tree[fs::relative(entry.path(), folder).string()] =
          ReadFileBytes(entry.path().string());
    }
  }
  return tree;
}

// For "a\r\nb\r\n" the ends are found at 1 and 4, start moves to 3 and then 6, the size of the
// text, and the result is {"a", "b"}. Empty text gives no lines and passes the check. A lone "\n"
// stays inside its line.
Lines SplitCrLf(const std::string& text) {
  Lines lines;
  size_t start = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos;
       end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_EQ(start, text.size()) << "the list ends with CR LF";
  return lines;
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Runs BitBtn1Click against a server and a source folder made anew for each test. The expected log
// is built from the list the run itself wrote, so no test depends on the order in which the folder
// was walked. That list is deleted at the end of a completed run, which is why it is captured
// during a pause.
class PublishRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_folder_ = local_.File("Prog/");
    WriteFileBytes(source_folder_ + "prog", "#!/bin/sh\necho prog\n");
    // The list of the last run, as it stood on disk right after it was written.
    env_.on_sleep = [this](int ms) {
      // 2000 ms is the default pause between writing the list and connecting; the pauses after
      // uploads are 200 ms. A test that sets another list pause, or replaces this hook without
      // saving the list, leaves written_list_ as it was.
      if (ms == 2000) written_list_ = ReadFileBytes(ListPath());
    };
  }

  // An input that passes the checks made before a run. The path has to be set before
  // Parse_FilePathName is called on it. With the default of one try a failed upload is not
  // repeated, so it gives a single failure line.
  PublishInput Input(const std::string& skip_name = "", int tries = 1) {
    PublishInput input;
    input.source.main_executable_path = source_folder_ + "prog";
    input.source.skip_name = skip_name;
    EXPECT_TRUE(Parse_FilePathName(input.source, '/'));
    input.source_accepted = true;
    input.host = server_.host();
    input.user = server_.user();
    input.password = server_.password();
    input.download_try_count = tries;
    return input;
  }

  // The list stands in the folder it describes but has no line for itself: with the one program
  // file skipped, it is empty.
  std::string ListPath() const { return source_folder_ + "PROG.MD5"; }

  // Ten lines, with ftp_server_N at index 6, where RefusedConnectionKeepsTheList puts its own
  // host. The password value stays blank whatever the input holds.
  Lines ConfigurationLines(const std::string& skip_name) const {
    return {"N 請自行修改為 0 ~ 9 ,請剪貼下列設定至 INI 檔,[Tide_Pull] 節區中",
            "",
            "install_directory_N =" + source_folder_,
            "program_name_N =prog",
            "check_file_N =PROG.MD5",
            "skip_file_N =" + skip_name,
            "ftp_server_N =" + server_.host(),
            "ftp_user_N =" + server_.user(),
            "ftp_password_N =",
            ""};
  }

  // The ten configuration lines and three more make 13, so the first line after the folder line
  // has index 13. ListLinesOutsideTheSourceFolderAreNotUploaded relies on that number.
  Lines UntilFolderLine(const std::string& skip_name) const {
    return Concat({ConfigurationLines(skip_name),
                   {"產生稽核檔中 ...", "連接 FTP 主機 " + server_.host(),
                    "變更主機端目錄至 Prog"}});
  }

  // The display names of the written list, in its order ("/Prog/sub/x").
  Lines DisplayNames() const {
    // Reads written_list_, so it is of use only after a run whose pause was captured. Each line is
    // a full path, a tab and a digest.
    Lines names;
    for (const std::string& line : SplitCrLf(written_list_)) {
      const std::string path = line.substr(0, line.find('\t'));
      EXPECT_EQ(path.rfind(local_.File(""), 0), 0u) << path;
      // Cutting the temp folder's length leaves the slash in front: with the folder "/tmp/x",
      // "/tmp/x/Prog/sub/a" becomes "/Prog/sub/a".
      names.push_back(path.substr(local_.path().string().size()));
    }
    return names;
  }

  // One upload line per listed file, each at its first attempt.
  Lines UploadLines() const {
    // Takes the order from the list, so it fits runs that send every listed file. The list's own
    // upload has no line of this kind.
    const Lines names = DisplayNames();
    Lines lines;
    for (size_t i = 0; i < names.size(); ++i) {
      lines.push_back(names[i] + "\t上傳 (" + std::to_string(i + 1) + "/" +
                      std::to_string(names.size()) + ")");
    }
    return lines;
  }

  // The remote program folder holds the source folder less `left_out`,
  // byte for byte, plus the list exactly as it was written.
  void ExpectRemoteMirror(const std::vector<std::string>& left_out = {}) {
    // To be called after a completed run: the local list is gone by then, so its bytes have to
    // come from written_list_. The names in left_out are paths relative to the source folder, not
    // bare file names.
    std::map<std::string, std::string> want = TreeOf(source_folder_);
    for (const std::string& name : left_out) want.erase(name);
    want["PROG.MD5"] = written_list_;
    EXPECT_EQ(TreeOf(server_.root() + "/Prog"), want);
    EXPECT_FALSE(fs::exists(ListPath()));
  }

  // The run, with a failure that reaches the caller reported, not thrown.
  PublishResult RunCatching(const PublishInput& input, RecordingView& view) {
    // An exception leaving a test body would skip the remaining cases of a loop and the step that
    // restores the working folder. Here it becomes a recorded failure and an empty result, and the
    // loop goes on.
    try {
      return BitBtn1Click(input, view, env_);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the run stopped: " << error.what();
      return PublishResult{};
    }
  }

  PyFtpServer server_;
  ScopedTempDir local_;
  std::string source_folder_;
  RecordingView view_;
  RecordingPublisherEnvironment env_;
  std::string written_list_;
};

TEST_F(PublishRunTest, ThreeFilesAtTheFirstAttempt) {
  std::string big(100000, '\0');
  // The values run through 0 to 250 and repeat every 251 bytes, a length that fits no power-of-two
  // block, so a lost or swapped block changes the content. They include CR and LF, which a
  // text-mode transfer could alter.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  WriteFileBytes(source_folder_ + "data.bin", big);
  WriteFileBytes(source_folder_ + "sub/lib.so", "line\r\nother\n");

  const PublishResult result = BitBtn1Click(Input(), view_, env_);

  EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
  EXPECT_EQ(result.failed_uploads, 0);
  ASSERT_EQ(DisplayNames().size(), 3u);
  EXPECT_EQ(view_.lines, Concat({UntilFolderLine(""), UploadLines(),
                                 {"所有程式上傳完成 !!!", ""}}));
  // One pause after the list is written, then one after each of the four uploads: three files and
  // the list itself.
  EXPECT_EQ(env_.sleeps, (std::vector<int>{2000, 200, 200, 200, 200}));
  ExpectRemoteMirror();
  // The 100000-byte upload moved the gauge through values between the ends.
  EXPECT_TRUE(std::any_of(view_.gauge.begin(), view_.gauge.end(),
                          [](int v) { return v > 0 && v < 100; }));
  EXPECT_EQ(view_.gauge.back(), 100);
}

TEST_F(PublishRunTest, SkipNameLeavesOutFilesAtEveryDepth) {
  WriteFileBytes(source_folder_ + "setup.ini", "top");
  WriteFileBytes(source_folder_ + "sub/setup.ini", "one down");
  WriteFileBytes(source_folder_ + "sub/deeper/setup.ini", "two down");
  WriteFileBytes(source_folder_ + "sub/keep.txt", "kept");
  // The skip name is compared with the bare file name, and letter case counts. So this file stays
  // and three remain: prog, sub/keep.txt and sub/SETUP.INI.
  WriteFileBytes(source_folder_ + "sub/SETUP.INI", "other case, kept");

  const PublishResult result = BitBtn1Click(Input("setup.ini"), view_, env_);

  EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
  ASSERT_EQ(DisplayNames().size(), 3u);
  EXPECT_EQ(view_.lines, Concat({UntilFolderLine("setup.ini"), UploadLines(),
                                 {"所有程式上傳完成 !!!", ""}}));
  ExpectRemoteMirror({"setup.ini", "sub/setup.ini", "sub/deeper/setup.ini"});
}

TEST_F(PublishRunTest, NothingToUploadButTheList) {
  // Skipping the program, the only file in the folder, leaves nothing to list. The empty list is
  // still uploaded, as the mirror check expects a PROG.MD5 of no bytes on the server.
  const PublishResult result = BitBtn1Click(Input("prog"), view_, env_);

  EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
  EXPECT_EQ(written_list_, "");
  EXPECT_EQ(view_.lines,
            Concat({UntilFolderLine("prog"), {"所有程式上傳完成 !!!", ""}}));
  ExpectRemoteMirror({"prog"});
}

TEST_F(PublishRunTest, FirstFileTwoNewLevelsDeep) {
  // With prog skipped this is the very first upload, so both a and a/b have to be created on the
  // server before anything else has been stored.
  WriteFileBytes(source_folder_ + "a/b/deep.txt", "deep");

  const PublishResult result = BitBtn1Click(Input("prog"), view_, env_);

  EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
  EXPECT_EQ(view_.lines, Concat({UntilFolderLine("prog"),
                                 {"/Prog/a/b/deep.txt\t上傳 (1/1)",
                                  "所有程式上傳完成 !!!", ""}}));
  ExpectRemoteMirror({"prog"});
}

TEST_F(PublishRunTest, PublishingTwiceReplacesEveryFile) {
  // The first version is longer than the second, so a store that overwrote the old file without
  // cutting it would leave a tail that the byte comparison finds.
  WriteFileBytes(source_folder_ + "sub/a.dll", "first version, the longer one");
  WriteFileBytes(source_folder_ + "b.txt", "b1");
  ASSERT_EQ(BitBtn1Click(Input(), view_, env_).outcome, PublishOutcome::kCompleted);

  WriteFileBytes(source_folder_ + "sub/a.dll", "second");
  WriteFileBytes(source_folder_ + "b.txt", "b2");
  WriteFileBytes(source_folder_ + "prog", "#!/bin/sh\necho prog 2\n");
  // The view collects lines over all runs, so the first run's must go before the second run's log
  // is compared.
  view_.lines.clear();
  const PublishResult result = BitBtn1Click(Input(), view_, env_);

  EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
  EXPECT_EQ(view_.lines, Concat({UntilFolderLine(""), UploadLines(),
                                 {"所有程式上傳完成 !!!", ""}}));
  ExpectRemoteMirror();
}

// Each case starts from a full publish, changes the folder or the server,
// and publishes again sending only what changed: the files that go are
// those whose line or server file differs, and the server ends up holding
// exactly the release its new list describes.
TEST_F(PublishRunTest, ChangedOnlySendsWhatTheServerLacks) {
  WriteFileBytes(source_folder_ + "a.txt", "a");
  WriteFileBytes(source_folder_ + "sub/b.txt", "bb");
  WriteFileBytes(source_folder_ + "sub/c.txt", "ccc");
  const std::string served_list = "Prog/PROG.MD5";
  struct Case {
    // "first" and "last" in sent, like "*", stand for names known only once the run has written
    // its list; the loop replaces them. When list_fetched is false, the log is expected to say
    // that the server's list could not be had.
    const char* name;
    std::function<void()> change;
    Lines sent;          // display names; "*": every file
    bool list_fetched = true;
  };
  const Case cases[] = {
      {"a file changed here", [&] { WriteFileBytes(source_folder_ + "a.txt", "a2"); },
       {"/Prog/a.txt"}},
      {"nothing changed", [] {}, {}},
      {"a file removed on the server",
       [&] { fs::remove(server_.root() + "/Prog/sub/b.txt"); }, {"/Prog/sub/b.txt"}},
      {"a file replaced on the server by one of another size",
       [&] { server_.PutFile("Prog/sub/c.txt", "c"); }, {"/Prog/sub/c.txt"}},
      {"the server's list: a line altered, the last one cut short",
       [&] {
         Lines lines = SplitCrLf(server_.GetFile(served_list));
         // The last character of a line belongs to its digest. Swapping it for another digit keeps
         // the line well formed but no longer matching, so the first file must be sent.
         lines.front().back() = lines.front().back() == '0' ? '1' : '0';
         std::string text;
         for (const std::string& line : lines) text += line + "\r\n";
         // The five bytes cut are the closing CR LF and the last three characters of the last
         // digest, so the last file must be sent as well.
         server_.PutFile(served_list, text.substr(0, text.size() - 5));
       },
       {"first", "last"}},
      {"the server's list is no list", [&] { server_.PutFile(served_list, "\xff\0junk"); },
       {"*"}},
      {"no list on the server", [&] { fs::remove(server_.root() + "/" + served_list); },
       {"*"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full publish brings the server back in line with the folder, so what an earlier case
    // changed on either side does not carry over.
    ASSERT_EQ(BitBtn1Click(Input(), view_, env_).outcome, PublishOutcome::kCompleted);
    c.change();
    view_.lines.clear();
    PublishInput input = Input();
    input.changed_only = true;
    PublishRecord record;
    // The input holds a pointer, so the record has to outlive the run. A new one for each case
    // keeps the counts apart.
    input.record = &record;

    const PublishResult result = RunCatching(input, view_);

    EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
    EXPECT_EQ(result.failed_uploads, 0);
    const Lines names = DisplayNames();
    ASSERT_EQ(names.size(), 4u);
    Lines sent = c.sent;
    if (sent == Lines{"*"}) sent = names;
    if (sent == Lines{"first", "last"}) sent = {names.front(), names.back()};
    Lines want = UntilFolderLine("");
    // With four files and one changed, the line says 3 the same and 1 sent. A list that arrives
    // but cannot be used gives 0 and 4, which is not the same as no list at all.
    want.push_back(c.list_fetched ? "主機端已有相同檔案 " + std::to_string(4 - sent.size()) +
                                        " 個,上傳 " + std::to_string(sent.size()) + " 個"
                                  : "無法取得主機端 PROG.MD5 稽核列表,上傳所有檔案");
    // Walks the full list in order but numbers only the files sent: when the first and last go,
    // they read (1/2) and (2/2).
    size_t i = 0;
    for (const std::string& name : names) {
      if (std::find(sent.begin(), sent.end(), name) == sent.end()) continue;
      want.push_back(name + "\t上傳 (" + std::to_string(++i) + "/" +
                     std::to_string(sent.size()) + ")");
    }
    want.insert(want.end(), {"所有程式上傳完成 !!!", ""});
    EXPECT_EQ(view_.lines, want);
    EXPECT_EQ(record.unchanged, c.list_fetched ? static_cast<int>(4 - sent.size()) : 0);
    // Also covers the files that were not sent: the server must still hold their right bytes, and
    // the new list in place of the damaged or missing one.
    ExpectRemoteMirror();
  }
}

TEST_F(PublishRunTest, PausesComeFromTheInput) {
  PublishInput input = Input();
  input.upload_pause_ms = -4;
  input.list_pause_ms = 5;

  ASSERT_EQ(BitBtn1Click(input, view_, env_).outcome, PublishOutcome::kCompleted);
  // 5 after the list, then one pause each for prog and the list file. The negative value reaches
  // the environment as 0, and the call is still made.
  EXPECT_EQ(env_.sleeps, (std::vector<int>{5, 0, 0}));
}

TEST_F(PublishRunTest, FailedUploadsAreTriedAgainThenPassedOver) {
  WriteFileBytes(source_folder_ + "a.txt", "refused by the server");
  WriteFileBytes(source_folder_ + "b.txt", "gone before its upload");
  // A folder where the file should go: the server refuses to store there.
  server_.MakeDir("Prog/a.txt");
  server_.MakeDir("Prog/PROG.MD5");
  // Takes the place of the hook from SetUp, so it has to save the list itself. Removing b.txt at
  // this point leaves a file that is listed but gone when its upload comes.
  env_.on_sleep = [this](int ms) {
    if (ms != 2000) return;
    written_list_ = ReadFileBytes(ListPath());
    fs::remove(source_folder_ + "b.txt");
  };

  const PublishResult result = BitBtn1Click(Input("", 3), view_, env_);

  EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
  // Counts files, not attempts: a.txt, b.txt and the list failed, though nine attempts were made.
  // The outcome is still kCompleted.
  EXPECT_EQ(result.failed_uploads, 3);
  Lines want = UntilFolderLine("");
  const Lines names = DisplayNames();
  ASSERT_EQ(names.size(), 3u);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string upload = names[i] + "\t上傳 (" + std::to_string(i + 1) + "/3)";
    const std::string name = names[i].substr(names[i].rfind('/') + 1);
    // Each attempt prints the upload line again with the same number, and each failure adds a line
    // with the bare file name. Only prog succeeds at once.
    const int attempts = name == "prog" ? 1 : 3;
    for (int a = 0; a < attempts; ++a) {
      want.push_back(upload);
      if (name != "prog") want.push_back("上傳 " + name + " 失敗");
    }
  }
  for (int a = 0; a < 3; ++a) want.push_back("上傳 PROG.MD5 失敗");
  want.insert(want.end(), {"所有程式上傳完成 !!!", ""});
  EXPECT_EQ(view_.lines, want);
  // The pause follows every attempt, failed or not: one for prog and three each for a.txt, b.txt
  // and the list.
  EXPECT_EQ(std::count(env_.sleeps.begin(), env_.sleeps.end(), 200), 1 + 3 + 3 + 3);
  EXPECT_EQ(server_.GetFile("Prog/prog"), ReadFileBytes(source_folder_ + "prog"));
  EXPECT_FALSE(fs::exists(server_.root() + "/Prog/b.txt"));
  // The local list is deleted even though its own upload failed; a failed connection, by contrast,
  // leaves it in place.
  EXPECT_FALSE(fs::exists(ListPath()));
}

TEST_F(PublishRunTest, RefusedConnectionKeepsTheList) {
  PublishInput input = Input();
  input.host = "127.0.0.1:" + std::to_string(test::UnusedPort());

  const PublishResult result = BitBtn1Click(input, view_, env_);

  EXPECT_EQ(result.outcome, PublishOutcome::kConnectFailed);
  Lines want = ConfigurationLines("");
  want[6] = "ftp_server_N =" + input.host;
  // The log ends at the failed connection, with no folder line. The one recorded pause shows that
  // the wait after the list comes before the connection is tried.
  want.insert(want.end(), {"產生稽核檔中 ...", "連接 FTP 主機 " + input.host,
                           "FTP 主機 " + input.host + " 連線失敗"});
  EXPECT_EQ(view_.lines, want);
  EXPECT_EQ(env_.sleeps, std::vector<int>{2000});
  EXPECT_TRUE(fs::exists(ListPath()));
}

TEST_F(PublishRunTest, WrongPasswordIsAConnectionFailure) {
  PublishInput input = Input();
  input.password = "not-the-password";

  EXPECT_EQ(BitBtn1Click(input, view_, env_).outcome, PublishOutcome::kConnectFailed);
  EXPECT_EQ(view_.lines.back(), "FTP 主機 " + server_.host() + " 連線失敗");
  for (const std::string& line : view_.lines) {
    EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
  }
}

TEST_F(PublishRunTest, ListUnreadableAfterLoginReachesTheCaller) {
  env_.on_sleep = [this](int ms) {
    // Removes the list after it was written and before it is read back for the uploads.
    if (ms == 2000) fs::remove(ListPath());
  };

  EXPECT_THROW(BitBtn1Click(Input(), view_, env_), IoError);
  // The folder line is already there, so the list is read only after login. Its loss leaves the
  // run as an IoError and is not logged as a connection failure.
  EXPECT_EQ(view_.lines, UntilFolderLine(""));
}

// Every entry below `root`, links recorded and never followed: path ->
// kind and content. Shows any change outside what a run may touch.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    // Has to be asked first: is_directory() follows a link, so a link to a folder would otherwise
    // be recorded as a plain folder.
    if (entry.is_symlink()) {
      state[relative] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      state[relative] = "folder";
    } else {
      state[relative] = "file " + ReadFileBytes(entry.path().string());
    }
  }
  return state;
}

// Source folders whose names would split an AuditLine: the walk refuses
// them, so the run stops before its login with a line naming the file, and
// nothing reaches the server or changes outside the source folder.
TEST_F(PublishRunTest, HostileNamesStopTheListBeforeAnyUpload) {
  struct Case {
    std::string odd;      // below the source folder
    std::string visible;  // how the message names it
  };
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"c\r", "c\\r"},
      {"prog\nsecret.txt", "prog\\nsecret.txt"},  // forges a line for ./secret.txt
      {"folder\r\n/inside.txt", "folder\\r\\n/inside.txt"},
  };
  WriteFileBytes(local_.File("canary/secret.txt"), "secret");
  server_.PutFile("Other/keep.txt", "keep");
  const fs::path saved_cwd = fs::current_path();
  // A list line cut at the line break would leave the relative path "secret.txt". With this
  // working folder such a path names a real file, so an upload of it would show. The setting holds
  // for the whole process and is put back after the loop.
  fs::current_path(local_.File("canary"));
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.odd));
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    // Passing checks add no parts to the result, so an unchanged count at the end of the case
    // means that none of its checks failed. The same method counts the held lines in the next
    // test.
    const int parts_before = result.total_part_count();
    WriteFileBytes(source_folder_ + c.odd, "odd");
    const auto local_before = Snapshot(local_.File("canary"));
    const auto server_before = Snapshot(server_.root());
    RecordingView view;

    const PublishResult run = RunCatching(Input(), view);

    EXPECT_EQ(run.outcome, PublishOutcome::kConnectFailed);
    // Two blank lines in front keep back() and size() - 2 valid even if the run logged nothing;
    // the checks then fail instead of reading outside the vector.
    view.lines.insert(view.lines.begin(), 2, "");
    EXPECT_EQ(view.lines.back(), "FTP 主機 " + server_.host() + " 連線失敗");
    const std::string& message = view.lines[view.lines.size() - 2];
    EXPECT_NE(message.find(source_folder_ + c.visible), std::string::npos) << message;
    // The name appears in its escaped form, so it cannot break the log line that reports it.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Snapshot(server_.root()), server_before);
    EXPECT_EQ(Snapshot(local_.File("canary")), local_before);
    // Removes the topmost entry, so the next case does not meet this one's name: for the name with
    // a slash that is the folder before it, and without a slash find gives npos and the whole name
    // is used.
    fs::remove_all(source_folder_ + c.odd.substr(0, c.odd.find('/')));
    if (result.total_part_count() == parts_before) ++held;
  }
  fs::current_path(saved_cwd);
  std::printf("hostile publish names: %zu tried, %d held\n", std::size(cases), held);
}

// Lines changed in the list between the walk and the uploads (the run reads
// the list back from disk): only path fields inside the source folder are
// uploaded; the others are failed lines, and the good lines still go up.
TEST_F(PublishRunTest, ListLinesOutsideTheSourceFolderAreNotUploaded) {
  const std::string canary = local_.File("canary/");
  WriteFileBytes(canary + "secret.txt", "secret");
  WriteFileBytes(source_folder_ + "sub/good.txt", "good");
  server_.PutFile("Other/keep.txt", "keep");
  // Gives the hostile lines the same form as genuine ones, so that the path field is what sets
  // them apart.
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    const char* name;
    std::string line;
    const char* failed;  // the remote file name its failure line names
  };
  // Each line names something outside the source folder, several of them by a path that starts
  // inside it. The NUL case passes its length of 30 (4 for "prog", 1 for the NUL, 24 for the rest
  // of the path, 1 for the tab), as a plain literal would end at the NUL.
  const Case cases[] = {
      {"relative path (the working folder)", "secret.txt\t" + digest, "secret.txt"},
      {"another folder", canary + "secret.txt\t" + digest, "secret.txt"},
      {"dot-dot escape", source_folder_ + "../canary/secret.txt\t" + digest, "secret.txt"},
      {"deeper dot-dot escape", source_folder_ + "sub/../../canary/secret.txt\t" + digest,
       "secret.txt"},
      {"source folder in other letter case",
       local_.File("PROG/../canary/secret.txt") + "\t" + digest, "secret.txt"},
      {"prefix without separator", local_.File("Prog2/x") + "\t" + digest, "x"},
      {"NUL inside the field",
       source_folder_ + std::string("prog\0/../../canary/secret.txt\t", 30) + digest,
       "secret.txt"},
      {"split half of a line", "b\t" + digest, "b"},
  };
  // The working folder holds a file of the relative line's name.
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(canary);
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result.total_part_count();
    // Each case starts without the remote folder, so what is found there afterwards comes from
    // this run alone.
    fs::remove_all(server_.root() + "/Prog");
    const auto local_before = Snapshot(local_.File("canary"));
    std::string list;
    // Set again for each case because it refers to that pass's c and list. The hostile line goes
    // in front of the genuine ones, which shows that the good lines after it are still handled.
    env_.on_sleep = [&](int ms) {
      if (ms != 2000) return;
      written_list_ = ReadFileBytes(ListPath());
      list = c.line + "\r\n" + written_list_;
      WriteFileBytes(ListPath(), list);
    };
    RecordingView view;

    const PublishResult run = RunCatching(Input(), view);

    EXPECT_EQ(run.outcome, PublishOutcome::kCompleted);
    EXPECT_EQ(run.failed_uploads, 1);
    // The hostile line comes first; its failure line stands right after
    // the folder line, before any upload line.
    view.lines.resize(std::max<size_t>(view.lines.size(), 14));
    // Index 13 is the first line after the 13 that UntilFolderLine describes. The resize above
    // makes sure it exists, so a short log fails the comparison instead of reading past the end.
    EXPECT_EQ(view.lines[13], "上傳 " + std::string(c.failed) + " 失敗");
    std::map<std::string, std::string> want = {{"Other/keep.txt", "file keep"}};
    want["Other"] = "folder";
    want["Prog"] = "folder";
    want["Prog/sub"] = "folder";
    want["Prog/prog"] = "file " + ReadFileBytes(source_folder_ + "prog");
    want["Prog/sub/good.txt"] = "file good";
    // The list goes up as it stands on disk, hostile line included; only the files it names are
    // held to the source folder. The exact snapshot also rules out any extra file or folder.
    want["Prog/PROG.MD5"] = "file " + list;
    EXPECT_EQ(Snapshot(server_.root()), want);
    EXPECT_EQ(Snapshot(local_.File("canary")), local_before);
    if (result.total_part_count() == parts_before) ++held;
  }
  fs::current_path(saved_cwd);
  std::printf("hostile publish lines: %zu tried, %d held\n", std::size(cases), held);
}

// The same mirror on a second, independent server.
TEST(PublishRunVsftpdTest, MirrorsANestedFolder) {
  // An empty string means the server can be used; otherwise the text is the reason shown for the
  // skipped test.
  const std::string why = test::VsftpdServer::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  test::VsftpdServer server;
  ScopedTempDir local;
  const std::string folder = local.File("Prog/");
  WriteFileBytes(folder + "prog", "main");
  // With a/top.txt beside it, the run has to store files at two depths of the same new folder,
  // whichever the list puts first.
  WriteFileBytes(folder + "a/b/deep.txt", "deep");
  WriteFileBytes(folder + "a/top.txt", "top");

  PublishInput input;
  input.source.main_executable_path = folder + "prog";
  ASSERT_TRUE(Parse_FilePathName(input.source, '/'));
  input.source_accepted = true;
  input.host = server.host();
  input.user = server.user();
  input.password = server.password();
  RecordingView view;
  RecordingPublisherEnvironment env;
  std::string written;
  // This test has no fixture, so it captures the list itself, in the same pause and before the run
  // deletes it.
  env.on_sleep = [&](int ms) {
    if (ms == 2000) written = ReadFileBytes(folder + "PROG.MD5");
  };

  const PublishResult result = BitBtn1Click(input, view, env);

  EXPECT_EQ(result.outcome, PublishOutcome::kCompleted);
  EXPECT_EQ(result.failed_uploads, 0);
  std::map<std::string, std::string> want = TreeOf(folder);
  // Adds the list as it was written, since a completed run has removed it from the local folder.
  want["PROG.MD5"] = written;
  EXPECT_EQ(TreeOf(server.root() + "/Prog"), want);
  EXPECT_EQ(view.lines.back(), "");
}

}  // namespace
}  // namespace tide::publisher
