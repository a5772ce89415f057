// The publish run's input checks, which end it before the AuditList is made
// or a server is reached. The runs against a real server are in
// publish_run_posix_test.cpp.
#include "publisher/publish_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/release/config.h"
#include "common/release/path_mapping.h"
#include "publisher/source_selection.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::publisher {
namespace {

namespace fs = std::filesystem;
using test::RecordingPublisherEnvironment;
using test::RecordingView;
using test::ScopedTempDir;
using Lines = std::vector<std::string>;

TEST(PublishRunInputTest, InputChecksEndTheRunBeforeAnything) {
  ScopedTempDir local;
  local.Write("Prog/prog", "#!/bin/sh\necho prog\n");
  const std::string source_folder = local.File("Prog") + kLocalSeparator;
  RecordingPublisherEnvironment env;
  struct Case {
    bool source_accepted;
    const char* host;
    const char* user;
    Lines want;
  };
  const Case cases[] = {
      {false, "127.0.0.1", "u", {"請按選擇主執行檔按鈕進行選取 ..."}},
      {true, " \t", "", {"請輸入 FTP 主機 IP ...", "請輸入 FTP 主機用戶帳號 ..."}},
      {true, "", "u", {"請輸入 FTP 主機 IP ..."}},
      {true, "127.0.0.1", "  ", {"請輸入 FTP 主機用戶帳號 ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source_accepted << " '" << c.host
                                      << "' '" << c.user << "'");
    PublishInput input;
    input.source.main_executable_path = source_folder + "prog";
    EXPECT_TRUE(Parse_FilePathName(input.source, kLocalSeparator));
    input.source_accepted = c.source_accepted;
    input.host = c.host;
    input.user = c.user;
    input.password = "secret";
    RecordingView view;
    EXPECT_EQ(BitBtn1Click(input, view, env).outcome, PublishOutcome::kRefused);
    EXPECT_EQ(view.lines, c.want);
  }
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_FALSE(fs::exists(text::ToPath(source_folder + "PROG.MD5")));
}

// What a window hands its run: the pauses of the INI file, and every file
// sent (a window has no choice of sending only what changed).
TEST(PublishRunInputTest, WindowInputTakesThePausesOfTheIni) {
  ScopedTempDir dir;
  dir.Write(kIniFileName, "[SETUPS]\r\nupload_pause_ms=0\r\nlist_pause_ms=50\r\n");
  const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kPublisher);
  const PublishInput input = MakePublishInput(true, SourceSelection{}, " h ", "u", "p", config);
  EXPECT_EQ(input.upload_pause_ms, 0);
  EXPECT_EQ(input.list_pause_ms, 50);
  EXPECT_FALSE(input.changed_only);
  EXPECT_EQ(input.host, "h");
}

}  // namespace
}  // namespace tide::publisher
