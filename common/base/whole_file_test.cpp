#include "common/base/whole_file.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

using test::ScopedTempDir;

// Bytes come back as stored: no CR LF translation, NUL and 0x1A (a text
// stream's end of file on Windows) inside, and files past one read block.
TEST(WholeFileTest, ReadsBytesUpToTheLimit) {
  std::string big(200000, 'x');
  big[0] = 'A';
  big.back() = 'Z';
  struct Case { const char* name; std::string content; size_t limit; std::string want; };
  const Case cases[] = {
      {"empty", "", kWholeFile, ""},
      {"line ends", "a\r\nb\n\rc\r", kWholeFile, "a\r\nb\n\rc\r"},
      {"binary", std::string("\0\x1A\xFF\n", 4), kWholeFile, std::string("\0\x1A\xFF\n", 4)},
      {"past one block", big, kWholeFile, big},
      {"cut at the limit", "0123456789", 4, "0123"},
      {"cut past one block", big, 65537, big.substr(0, 65537)},
      {"limit of the size", "0123", 4, "0123"},
      {"limit above the size", "0123", 5, "0123"},
      {"limit zero", "0123", 0, ""},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileBytes read = ReadFileBytes(dir.Write(c.name, c.content), c.limit);
    EXPECT_EQ(read.status, FileReadStatus::kRead);
    EXPECT_EQ(read.bytes, c.want);
  }
}

// "功能說明.txt": a name the narrow API of Windows would not find.
TEST(WholeFileTest, ReadsAFileByItsUtf8Name) {
  ScopedTempDir dir;
  const std::string name = "\xE5\x8A\x9F\xE8\x83\xBD\xE8\xAA\xAA\xE6\x98\x8E.txt";
  dir.Write(text::ToPath(name), "content");
  EXPECT_EQ(ReadWholeFile(dir.path() / text::ToPath(name)), "content");
}

// A folder opens on POSIX and fails on reading; on Windows it does not open.
// Either way a failure, never an escaping stream exception.
TEST(WholeFileTest, FailuresSayWhatWentWrong) {
  ScopedTempDir dir;
  const auto missing = dir.path() / "missing";
  EXPECT_EQ(ReadFileBytes(missing).status, FileReadStatus::kCannotOpen);
  try {
    ReadWholeFile(missing);
    ADD_FAILURE() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + text::FromPath(missing));
  }

  const FileBytes folder = ReadFileBytes(dir.path());
  EXPECT_NE(folder.status, FileReadStatus::kRead);
  EXPECT_TRUE(folder.bytes.empty());
  EXPECT_THROW(ReadWholeFile(dir.path()), IoError);
}

}  // namespace
}  // namespace tide
