#include "cli/print_view.h"

#include <gtest/gtest.h>

namespace tide::cli {
namespace {

TEST(ProgressLineTest, NameBytesPercentRate) {
  struct Case {
    const char* name;
    int64_t count;
    int64_t size;
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {"/Prog/a.bin", 0, 8 << 20, 0,
       "/Prog/a.bin                       0 B / 8.0 MiB    0%"},
      {"/Prog/a.bin", 3 << 20, 8 << 20, 0.5,
       "/Prog/a.bin                       3.0 MiB / 8.0 MiB   37%  6.0 MiB/s"},
      // The list of a server without SIZE: no size, no percentage.
      {"PROG.MD5", 1536, -1, 2, "PROG.MD5                          1.5 KiB  768 B/s"},
      // More than announced: shown as 100%, not 150%.
      {"x", 1536, 1024, 0, "x                                 1.5 KiB / 1.0 KiB  100%"},
      // Shortened in the middle to 32 columns; a wide character takes two.
      {"/Prog/a-very-long-folder-name/and-a-long-file-name.bin", 512, 1024, 0,
       "/Prog/a-very-l...g-file-name.bin  512 B / 1.0 KiB   50%"},
      // A name from the server cannot send the terminal escape sequences.
      {"/Prog/\x1b]0;owned\x07\xc2\x9b" "1m", 0, 0, 0,
       "/Prog/?]0;owned??1m               0 B"},
      {"/程式/資料夾/很長的檔案名稱很長的檔案名稱.dat", 0, 0, 0,
       "/程式/資料夾/...長的檔案名稱.dat  0 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressLine(c.name, c.count, c.size, c.seconds), c.want);
  }
}

TEST(TerminalColumnsTest, WideCharactersTakeTwo) {
  EXPECT_EQ(TerminalColumns("abc"), 3u);
  EXPECT_EQ(TerminalColumns("上傳 a"), 6u);
  EXPECT_EQ(TerminalColumns("\xff"), 1u);  // a stray byte
}

}  // namespace
}  // namespace tide::cli
