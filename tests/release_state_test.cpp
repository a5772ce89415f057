// The release state file of the rollback guard: one per configuration file,
// strict about its form, and never losing a record to a concurrent run.
#include "updater/release_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/release/config.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

constexpr char kTime[] = "2026-12-16T02:00:00Z";

ProgramSlot SlotOf(const std::string& install) {
  ProgramSlot slot;
  slot.install_directory = install;
  slot.check_file = "PROG.MD5";
  return slot;
}

TEST(ReleaseStateTest, EachConfigurationFileHasItsOwnState) {
  const fs::path folder = fs::path("etc") / "tide";
  EXPECT_EQ(ReleaseStateFileFor(folder / "TIDE_PULL.INI"), folder / "TIDE_PULL.STATE");
  EXPECT_EQ(ReleaseStateFileFor(folder / "site.ini"), folder / "site.ini.STATE");
  EXPECT_EQ(ReleaseStateFileFor(folder / "site.cfg"), folder / "site.cfg.STATE");
}

// Only whole lines of the written form are a record: a damaged file refuses
// the guarded slot as an unreadable one does, rather than read as empty.
TEST(ReleaseStateTest, StateThatCannotBeParsedIsNotReadable) {
  ScopedTempDir dir;
  const ProgramSlot slot = SlotOf(dir.File("Prog/"));
  const std::string line = std::string(kTime) + "\t" + slot.install_directory + "PROG.MD5";
  const struct {
    const char* what;
    std::string bytes;
    bool readable;
    const char* released;
  } cases[] = {
      {"empty", "", true, ""},
      {"one record", line + "\n", true, kTime},
      {"edited with CR LF", line + "\r\n", true, kTime},
      {"another slot's record", std::string(kTime) + "\t/elsewhere/PROG.MD5\n", true, ""},
      {"last line cut short", line + "\n" + line.substr(0, 30), false, ""},
      {"line cut before its LF", line, false, ""},
      {"random bytes", std::string("\x9c\x01\xff\x00\x17zz\n", 8), false, ""},
      {"a time cut in half", "2026-12-16T0\t" + slot.install_directory + "PROG.MD5\n", false, ""},
      {"no key", std::string(kTime) + "\t\n", false, ""},
  };
  const fs::path state = dir.Write("TIDE_PULL.STATE", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(state, c.bytes);
    const InstalledRelease installed = NewestInstalledRelease(state, slot);
    EXPECT_EQ(installed.readable, c.readable);
    EXPECT_EQ(installed.released, c.released);
    if (!c.readable) {
      EXPECT_THROW(RecordInstalledRelease(state, slot, kTime), IoError);
      EXPECT_EQ(ReadFileBytes(state), c.bytes);  // left for the operator
    }
  }
}

// Runs that record at once (threads here, each its own lock file handle)
// never lose one another's records.
TEST(ReleaseStateTest, ConcurrentRecordsAreAllKept) {
  ScopedTempDir dir;
  const fs::path state = dir.path() / "TIDE_PULL.STATE";
  constexpr int kRuns = 6;
  constexpr int kSlotsPerRun = 40;
  std::latch start(kRuns);
  std::atomic<int> failures{0};
  std::vector<std::thread> runs;
  for (int run = 0; run < kRuns; ++run) {
    runs.emplace_back([&, run] {
      start.arrive_and_wait();
      for (int i = 0; i < kSlotsPerRun; ++i) {
        try {
          RecordInstalledRelease(state, SlotOf(dir.File("P" + std::to_string(run) + "_" +
                                                        std::to_string(i) + "/")),
                                 kTime);
        } catch (const IoError&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& run : runs) run.join();
  EXPECT_EQ(failures, 0);
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < kSlotsPerRun; ++i) {
      const ProgramSlot slot =
          SlotOf(dir.File("P" + std::to_string(run) + "_" + std::to_string(i) + "/"));
      EXPECT_EQ(NewestInstalledRelease(state, slot).released, kTime) << run << " " << i;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".tide~state"));
}

// The install id: drawn once per configuration file and kept; a file that
// holds something else is neither read as an id nor overwritten.
TEST(ReleaseStateTest, InstallIdIsDrawnOnceAndKept) {
  ScopedTempDir dir;
  const fs::path state = dir.File("TIDE_PULL.STATE");
  EXPECT_EQ(InstallIdFileFor(state), dir.path() / "TIDE_PULL.ID");
  EXPECT_EQ(InstallIdFileFor(dir.path() / "site.ini.STATE"), dir.path() / "site.ini.ID");
  const std::optional<std::string> id = InstallId(state);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(ReadFileBytes(InstallIdFileFor(state).string()), "tide-install-id " + *id + "\n");
  EXPECT_EQ(InstallId(state), id);
  // Another configuration file in the folder is another machine's share.
  const std::optional<std::string> other = InstallId(dir.path() / "site.ini.STATE");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);

  for (const char* damaged : {"tide-install-id 1234\n", "", "random bytes\n"}) {
    SCOPED_TRACE(damaged);
    WriteFileBytes(InstallIdFileFor(state).string(), damaged);
    EXPECT_EQ(InstallId(state), std::nullopt);
    EXPECT_EQ(ReadFileBytes(InstallIdFileFor(state).string()), damaged);
  }
}

}  // namespace
}  // namespace tide::updater
