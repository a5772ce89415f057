// Text on Windows: UTF-8 to and from the ANSI code page (these tests run
// with code page 950), refusing what the code page cannot hold, and the
// system's error texts as UTF-8.
#include "common/base/text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <system_error>

#include "common/base/errors.h"

namespace tide::text {
namespace {

// "功能說明" and its code page 950 bytes ("功" is A5 5C: a "\" second byte).
constexpr char kUtf8[] = "\xE5\x8A\x9F\xE8\x83\xBD\xE8\xAA\xAA\xE6\x98\x8E";
constexpr char kCp950[] = "\xA5\x5C\xAF\xE0\xBB\xA1\xA9\xFA";

TEST(TextTest, AnsiCodePage950BothWays) {
  ASSERT_EQ(AnsiCodePage(), 950u) << "run with code page 950";
  EXPECT_EQ(ToAnsi(kUtf8), kCp950);
  EXPECT_EQ(FromAnsi(kCp950), kUtf8);
  EXPECT_EQ(ToAnsi("C:\\Apps\\a.exe"), "C:\\Apps\\a.exe");
  // No form in 950: refused, not "?" and not a look-alike.
  EXPECT_THROW(ToAnsi("\xED\x95\x9C"), EncodingError);  // Hangul
  EXPECT_THROW(ToAnsi("caf\xC3\xA9"), EncodingError);   // é would best-fit to e
  EXPECT_EQ(ToAnsiForDisplay("\xED\x95\x9C"), "?");
}

TEST(TextTest, SystemErrorsReadAsUtf8) {
  const std::string message =
      ErrorMessage(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  EXPECT_FALSE(message.empty());
  // Whatever the language, it must be valid UTF-8 that converts back.
  EXPECT_EQ(FromWide(ToWide(message)), message);
  EXPECT_NE(message.back(), '\n');
}

}  // namespace
}  // namespace tide::text
