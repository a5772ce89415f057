#include "common/base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tide {
namespace {

// The bytes next to the letters, and bytes >= 0x80: "功" in code page 950
// (A5 5C), "é" in UTF-8 (C3 A9) and Latin-1 "à" (E0, 0x20 above "À").
TEST(AsciiTest, UpperCasesOnlyAsciiLetters) {
  struct Case { std::string text; std::string want; };
  const Case cases[] = {
      {"tide_pull.exe", "TIDE_PULL.EXE"},
      {"MiXeD09", "MIXED09"},
      {"@[`{", "@[`{"},
      {"az", "AZ"},
      {"\xA5\x5C" "a.exe", "\xA5\x5C" "A.EXE"},
      {"caf\xC3\xA9", "CAF\xC3\xA9"},
      {"\xE0\xFA\xFF", "\xE0\xFA\xFF"},
      {std::string("a\0b", 3), std::string("A\0B", 3)},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToUpperAscii(c.text), c.want);
  }
}

TEST(AsciiTest, EqualsIgnoringCaseOfAsciiLettersOnly) {
  struct Case { const char* a; const char* b; bool want; };
  const Case cases[] = {
      {"Tide_Pull", "TIDE_PULL", true},
      {"install_directory_1", "Install_Directory_1", true},
      {"", "", true},
      {"a", "ab", false},
      {"a", "b", false},
      // 0x20 apart, but not letters: a fold by "| 0x20" would match them.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // "é" and "É" in UTF-8, Latin-1 "à" and "À": not ASCII, not folded.
      {"\xC3\xA9", "\xC3\x89", false},
      {"\xE0", "\xC0", false},
      {"\xA5\x5C", "\xA5\x7C", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.want);
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace tide
