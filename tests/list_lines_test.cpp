// The sync pass's compact lists split and find lines exactly as the list
// loader does, a line end across the reader's 1 MiB blocks included.
#include "updater/list_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/errors.h"
#include "common/release/audit_list.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::updater {
namespace {

TEST(ListLinesTest, SplitsAsTheListLoaderDoes) {
  const size_t block = 1 << 20;
  const std::string long_line(block - 1, 'x');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one line without an end", "a\tB"},
      {"every line end, empty lines between", "a\r\nb\nc\rd\r\n\r\ne\n\n"},
      {"CR LF across the blocks", long_line + "\r\nnext\r\n"},
      {"CR ending the first block, a line after", long_line + "\rnext"},
      {"LF starting the second block", std::string(block, 'y') + "\nz"},
      {"a line longer than a block", std::string(3 * block + 5, 'w') + "\r\nv"},
  };
  test::ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("list");
    test::WriteFileBytes(path, c.text);
    const std::vector<std::string> want = LoadListLines(path);
    const ListLines lines(path);
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
  }
  EXPECT_THROW(ListLines(dir.File("missing")), IoError);
}

TEST(ListLinesTest, KeysFindExactlyTheTextsAdded) {
  LineKeys keys;
  for (const char* text : {"C:\\P\\a.dll\tAB", "C:\\P\\b.dll\tAB", ""}) keys.Add(text);
  keys.Seal();
  for (const char* text : {"C:\\P\\a.dll\tAB", "C:\\P\\b.dll\tAB", ""}) {
    EXPECT_TRUE(keys.Contains(text)) << text;
  }
  // Another letter case, a byte more or less: not the same line.
  for (const char* text : {"c:\\P\\a.dll\tAB", "C:\\P\\a.dll\tAB ", "C:\\P\\a.dll\tA"}) {
    EXPECT_FALSE(keys.Contains(text)) << text;
  }
}

}  // namespace
}  // namespace tide::updater
