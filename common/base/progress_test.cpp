#include "common/base/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace tide {
namespace {

TEST(PercentageTest, TruncatesTowardZeroUnclamped) {
  struct Case { int64_t count; int64_t size; int want; };
  const Case cases[] = {
      {0, 3, 0},   {1, 3, 33},  {2, 3, 66},  {3, 3, 100},
      {50000, 100000, 50}, {150, 100, 150},  {5, -1, -500},
      {1, 0, -1},  // no size: a value the gauge ignores
      {int64_t{3} << 32, int64_t{3} << 33, 50},  // past 32 bits
      {int64_t{1} << 62, 1, 2147483647},         // saturates, never wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " of " + std::to_string(c.size));
    EXPECT_EQ(Percentage(c.count, c.size), c.want);
  }
}

}  // namespace
}  // namespace tide
