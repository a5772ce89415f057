// Text on POSIX: file names and list bytes are UTF-8 already, so the ANSI
// conversions pass every byte through unchanged.
#include "common/base/text.h"

#include <gtest/gtest.h>

namespace tide::text {
namespace {

// "功能說明" and its code page 950 bytes ("功" is A5 5C: a "\" second byte).
constexpr char kUtf8[] = "\xE5\x8A\x9F\xE8\x83\xBD\xE8\xAA\xAA\xE6\x98\x8E";
constexpr char kCp950[] = "\xA5\x5C\xAF\xE0\xBB\xA1\xA9\xFA";

TEST(TextTest, PosixBytesPassThrough) {
  EXPECT_EQ(ToAnsi(kUtf8), kUtf8);
  EXPECT_EQ(FromAnsi(kCp950), kCp950);
}

}  // namespace
}  // namespace tide::text
