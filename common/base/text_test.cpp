// Paths as UTF-8 text, on every platform. The ANSI code page and the system's
// error texts are in text_win32_test.cpp; bytes passing through unchanged on
// POSIX in text_posix_test.cpp.
#include "common/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tide::text {
namespace {

// "功能說明".
constexpr char kUtf8[] = "\xE5\x8A\x9F\xE8\x83\xBD\xE8\xAA\xAA\xE6\x98\x8E";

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

TEST(TextTest, ConsoleColumnsCountCells) {
  struct Case {
    const char* text;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"上傳 a", 6},              // CJK takes two cells
      {"ｔｉｄｅ", 8},            // full-width forms too
      {"한글", 4},
      {"e\xcc\x81", 1},           // e + combining acute: one cell
      {"\xff", 1},                 // a stray byte
      {"\xe4\xb8", 2},             // a cut sequence: one per byte
      {"\xf0\x9f\x98\x80", 2},  // an emoji
      {"\xA5\x5C", 2},            // stray bytes: one each
      {"MiB/s \xE7\xA8\x8B\xE5\xBC\x8F", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConsoleColumns(c.text), c.want);
  }
}

}  // namespace
}  // namespace tide::text
