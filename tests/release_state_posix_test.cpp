// The release state file against what only POSIX can plant at its name.
#include "updater/release_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/base/errors.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::updater {
namespace {

// A FIFO at the state's name is not a state: the guarded slot is refused at
// once, and a record says it cannot read it, neither waiting for a writer.
TEST(ReleaseStatePosixTest, FifoAtTheNameNeverHangs) {
  test::ScopedTempDir dir;
  const std::string state = dir.File("TIDE_PULL.STATE");
  ASSERT_EQ(mkfifo(state.c_str(), 0644), 0);
  ProgramSlot slot;
  slot.install_directory = dir.File("Prog/");
  slot.check_file = "PROG.MD5";

  EXPECT_FALSE(NewestInstalledRelease(state, slot).readable);
  EXPECT_THROW(RecordInstalledRelease(state, slot, "2026-12-16T02:00:00Z"), IoError);
}

}  // namespace
}  // namespace tide::updater
