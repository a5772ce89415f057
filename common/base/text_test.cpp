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

}  // namespace
}  // namespace tide::text
