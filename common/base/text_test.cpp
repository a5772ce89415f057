#include "common/base/text.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/base/errors.h"

namespace tide::text {
namespace {

// "功能說明" and its code page 950 bytes ("功" is A5 5C: a "\" second byte).
constexpr char kUtf8[] = "\xE5\x8A\x9F\xE8\x83\xBD\xE8\xAA\xAA\xE6\x98\x8E";
constexpr char kCp950[] = "\xA5\x5C\xAF\xE0\xBB\xA1\xA9\xFA";

TEST(TextTest, PathsRoundTripUtf8) {
  for (const std::string& name : {std::string("plain.txt"), std::string(kUtf8) + ".exe",
                                 std::string("\xED\x95\x9C")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FromPath(ToPath(name)), name);
  }
#ifdef _WIN32
  EXPECT_EQ(ToPath(kUtf8).native(), std::wstring(L"\u529F\u80FD\u8AAA\u660E"));
#endif
}

#ifdef _WIN32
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
#else
TEST(TextTest, PosixBytesPassThrough) {
  EXPECT_EQ(ToAnsi(kUtf8), kUtf8);
  EXPECT_EQ(FromAnsi(kCp950), kCp950);
}
#endif

}  // namespace
}  // namespace tide::text
