#include "common/release/rollout.h"

#include <string>

#include <gtest/gtest.h>

namespace tide {
namespace {

const std::string kListA(64, 'a');
const std::string kListB(64, 'b');

std::string Id(int n) { return "install-" + std::to_string(n); }

// The fleet's shares: about P of 1000 machines per P percent, a machine
// never leaves when the share grows, and another release picks others.
TEST(RolloutTest, SharesGrowAndEachReleasePicksItsOwnMachines) {
  constexpr int kFleet = 1000;
  int previous = 0;
  for (int percent : {0, 1, 10, 50, 99, 100}) {
    SCOPED_TRACE(percent);
    int in = 0;
    for (int i = 0; i < kFleet; ++i) {
      const bool now = InRolloutShare(Id(i), kListA, percent);
      if (percent > 0 && InRolloutShare(Id(i), kListA, percent - 1)) {
        EXPECT_TRUE(now) << i;
      }
      in += now;
    }
    EXPECT_GE(in, previous);
    EXPECT_NEAR(in, kFleet * percent / 100, kFleet / 25);
    previous = in;
  }
  int both = 0, first_a = 0;
  for (int i = 0; i < kFleet; ++i) {
    const bool a = InRolloutShare(Id(i), kListA, 10);
    first_a += a;
    both += a && InRolloutShare(Id(i), kListB, 10);
  }
  // Independent picks share about a tenth of the first tenth.
  EXPECT_LT(both, first_a / 3);
}

TEST(RolloutTest, RolloutFileHoldsForItsListOnly) {
  const std::string text = FormatRolloutFile(25, kListA);
  EXPECT_EQ(text, "rollout 25\nlist " + kListA + "\n");
  EXPECT_EQ(ParseRolloutFile(text, kListA), 25);
  EXPECT_EQ(ParseRolloutFile("rollout 25\r\nlist " + kListA + "\r\n", kListA), 25);
  struct Case { std::string text; };
  const Case refused[] = {
      {text},  // read for list B below
      {"rollout 101\nlist " + kListA + "\n"},
      {"rollout x\nlist " + kListA + "\n"},
      {"rollout 25\n"},
      {"rollout 25\nlist " + kListA + "\nmore\n"},
      {""},
  };
  EXPECT_EQ(ParseRolloutFile(refused[0].text, kListB), std::nullopt);
  for (size_t i = 1; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].text);
    EXPECT_EQ(ParseRolloutFile(refused[i].text, kListA), std::nullopt);
  }
  for (const char* bad : {"", "-1", "101", "1000", "5%", " 5"}) {
    EXPECT_EQ(ParseRolloutPercent(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseRolloutPercent("0"), 0);
  EXPECT_EQ(ParseRolloutPercent("100"), 100);
}

}  // namespace
}  // namespace tide
