// The update run where no server is reached: the closing line and the final
// wait, and a slot whose folder gives no ProgramFolderName. The runs against
// real servers are in update_run_posix_test.cpp.
#include "updater/update_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/release/config.h"
#include "common/release/path_mapping.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"

namespace tide::updater {
namespace {

using test::RecordingUpdaterEnvironment;
using test::RecordingView;
using Lines = std::vector<std::string>;

constexpr char kClosing[] = "所有程式更新完成 !!!";

TEST(UpdateRunNoServerTest, ClosingLineAndFinalWait) {
  struct Case {
    int process_ok_wait;
    bool final_wait;
    std::vector<int> want_sleeps;
  };
  const Case cases[] = {
      {1500, true, {1500}},
      {0, true, {0}},
      {-20, true, {0}},
      {1500, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process_ok_wait);
    Config config;
    config.settings.process_ok_wait = c.process_ok_wait;
    RecordingView view;
    RecordingUpdaterEnvironment env;
    const UpdateOutcome outcome = Check_Upgrade(config, view, env, c.final_wait);
    EXPECT_EQ(view.lines, Lines{kClosing});
    EXPECT_EQ(env.sleeps, c.want_sleeps);
    EXPECT_EQ(outcome.abandoned_slots, 0);
    EXPECT_EQ(outcome.failed_files, 0);
  }
}

TEST(UpdateRunNoServerTest, SlotWithoutFolderNameLeavesNoTrace) {
  Config config;
  config.slot_count = 1;
  config.slots[0].install_directory = std::string(1, kLocalSeparator);  // gives an empty ProgramFolderName
  config.slots[0].program_name = "prog";
  config.slots[0].check_file = "PROG.MD5";
  config.slots[0].ftp_server = "127.0.0.1:1";
  RecordingView view;
  RecordingUpdaterEnvironment env;
  const UpdateOutcome outcome = Check_Upgrade(config, view, env, true);
  EXPECT_EQ(view.lines, Lines{kClosing});
  EXPECT_TRUE(env.kills.empty());
  EXPECT_TRUE(env.starts.empty());
  EXPECT_EQ(outcome.abandoned_slots, 0);
}

}  // namespace
}  // namespace tide::updater
