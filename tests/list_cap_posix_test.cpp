// A published list over the size cap: refused with the list line the run
// always logs, and the reason and the cap told to the view and the slot's
// record, whether the server says the size (SIZE) or not. pyftpdlib on
// loopback; the list is a sparse file, so the server holds no 64 MiB.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/release/config.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "updater/update_run.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class ReasonView : public test::RecordingView {
 public:
  void SlotStepFailed(const std::string& reason) override { reasons.push_back(reason); }
  Lines reasons;
};

TEST(PublishedListCapTest, ListOverTheCapIsRefusedWithTheReasonAndTheCap) {
  const std::string cap = std::to_string(kMaxPublishedListBytes);
  for (const bool no_size : {false, true}) {
    SCOPED_TRACE(no_size ? "no SIZE" : "SIZE");
    test::PyFtpServer::Options options;
    options.no_size = no_size;
    test::PyFtpServer server(options);
    server.PutFile("Prog/PROG.MD5", "");
    const std::string list = server.root() + "/Prog/PROG.MD5";
    ASSERT_EQ(truncate(list.c_str(), kMaxPublishedListBytes + 1), 0);
    test::ScopedTempDir base;
    const std::string install = base.File("Apps/Prog/");
    fs::create_directories(install);
    Config config;
    config.slot_count = 1;
    ProgramSlot& slot = config.slots[0];
    slot.install_directory = install;
    slot.program_name = "prog";
    slot.check_file = "PROG.MD5";
    slot.ftp_server = server.host();
    slot.ftp_user = server.user();
    slot.ftp_password = server.password();
    ReasonView view;
    test::RecordingUpdaterEnvironment env;
    std::vector<SlotRecord> records;
    UpdateMode mode;
    mode.records = &records;

    const UpdateOutcome outcome = Check_Upgrade(config, view, env, false, mode);

    EXPECT_EQ(outcome.abandoned_slots, 1);
    EXPECT_NE(std::find(view.lines.begin(), view.lines.end(), "無法取得 PROG.MD5 稽核列表"),
              view.lines.end());
    const std::string want =
        no_size ? "the published list PROG.MD5 is longer than the " + cap +
                      "-byte (64 MiB) cap of a published list"
                : "the published list PROG.MD5 is " + std::to_string(kMaxPublishedListBytes + 1) +
                      " bytes, over the " + cap + "-byte (64 MiB) cap of a published list";
    EXPECT_EQ(view.reasons, Lines{want});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].abandoned_at, kStepPublishedList);
    EXPECT_EQ(records[0].reason, want);
    // Nothing of the list is left beside the program.
    EXPECT_FALSE(fs::exists(install + "PROG.MD5"));
  }
}

}  // namespace
}  // namespace tide::updater
