#include "cli/print_view.h"

#include <gtest/gtest.h>

#include "common/base/text.h"

namespace tide::cli {
namespace {

ProgressFigures File(const char* name, int64_t count, int64_t size, double rate = -1) {
  ProgressFigures f;
  f.name = name;
  f.count = count;
  f.size = size;
  f.rate_known = rate >= 0;
  f.rate = rate < 0 ? 0 : rate;
  return f;
}

ProgressFigures InBatch(ProgressFigures f, int number, int files, int64_t bytes,
                        int64_t total) {
  f.file_number = number;
  f.files = files;
  f.batch_bytes = bytes;
  f.batch_total = total;
  return f;
}

TEST(ProgressLineTest, FileBatchRateAndTimeLeft) {
  struct Case {
    ProgressFigures figures;
    const char* want;
  };
  const Case cases[] = {
      {File("/Prog/a.bin", 0, 8 << 20), "/Prog/a.bin                       0 B / 8.0 MiB    0%"},
      {File("/Prog/a.bin", 3 << 20, 8 << 20, 1 << 20),
       "/Prog/a.bin                       3.0 MiB / 8.0 MiB   37%  1.0 MiB/s  0:05 left"},
      // A stall: the rate fell to 0, the time left is not known.
      {File("/Prog/a.bin", 3 << 20, 8 << 20, 0),
       "/Prog/a.bin                       3.0 MiB / 8.0 MiB   37%  0 B/s  --:-- left"},
      // The list of a server without SIZE: no size, no percentage, no time.
      {File("PROG.MD5", 1536, -1, 768), "PROG.MD5                          1.5 KiB  768 B/s"},
      // More than announced: shown as 100%, not 150%.
      {File("x", 1536, 1024), "x                                 1.5 KiB / 1.0 KiB  100%"},
      // A batch of unknown bytes: the time left is the file's.
      {InBatch(File("/Prog/b.dll", 512, 1024, 256), 2, 5, 4096, -1),
       "2/5  /Prog/b.dll                       512 B / 1.0 KiB   50%  256 B/s  0:02 left  all "
       "4.0 KiB"},
      // A batch of known bytes: the time left is the batch's.
      {InBatch(File("/Prog/b.dll", 512, 1024, 1024), 2, 5, 4096, 65536 + 4096),
       "2/5  /Prog/b.dll                       512 B / 1.0 KiB   50%  1.0 KiB/s  1:04 left  "
       "all 4.0 KiB / 68.0 KiB"},
      // Shortened in the middle to 32 columns; a wide character takes two.
      {File("/Prog/a-very-long-folder-name/and-a-long-file-name.bin", 512, 1024),
       "/Prog/a-very-l...g-file-name.bin  512 B / 1.0 KiB   50%"},
      // A name from the server cannot send the terminal escape sequences.
      {File("/Prog/\x1b]0;owned\x07\xc2\x9b" "1m", 0, 0), "/Prog/?]0;owned??1m               0 B"},
      {File("/程式/資料夾/很長的檔案名稱很長的檔案名稱.dat", 0, 0),
       "/程式/資料夾/...長的檔案名稱.dat  0 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figures.name);
    EXPECT_EQ(ProgressLine(c.figures, 200), c.want);
  }
}

TEST(ProgressLineTest, NeverWiderThanTheTerminal) {
  const ProgressFigures f = InBatch(
      File("/程式/資料夾/很長的檔案名稱很長的檔案名稱.dat", 3 << 20, 8 << 20, 1 << 20), 12, 340,
      100 << 20, 900 << 20);
  for (size_t width : {200u, 100u, 79u, 60u, 40u, 20u}) {
    SCOPED_TRACE(width);
    const std::string line = ProgressLine(f, width);
    EXPECT_LE(text::ConsoleColumns(line), width);
    // The name gives way first: the figures stay while there is room.
    if (width >= 100) {
      EXPECT_NE(line.find("all 100.0 MiB / 900.0 MiB"), std::string::npos);
    }
  }
}

TEST(SummaryLineTest, FilesBytesTimeRate) {
  EXPECT_EQ(SummaryLine(3, 24 << 20, 4), "3 files, 24.0 MiB in 4.0 s (6.0 MiB/s)");
  EXPECT_EQ(SummaryLine(1, 100, 0.5), "1 file, 100 B in 0.5 s (200 B/s)");
  EXPECT_EQ(SummaryLine(0, 0, 0), "0 files, 0 B in 0.0 s");
}

}  // namespace
}  // namespace tide::cli
