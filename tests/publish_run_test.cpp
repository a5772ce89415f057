// The publish run's input checks, which end it before the AuditList is made
// or a server is reached. The runs against a real server are in
// publish_run_posix_test.cpp.
#include "publisher/publish_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/text.h"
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

}  // namespace
}  // namespace tide::publisher
