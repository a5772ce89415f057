// The AuditList where every platform agrees: the exact line of one file, the
// folders that list nothing, the names each program leaves out, and a list
// read back. Links, file modes, names holding line breaks and files deleted
// during the walk are in audit_list_posix_test.cpp; code page names and
// files held by other programs in audit_list_win32_test.cpp.
#include "common/release/audit_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/release/audit_list_test_helpers.h"
#include "common/release/md5.h"
#include "common/release/path_mapping.h"
#include "common/release/working_names.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::DigestOfBytes;
using test::List;
using test::ScopedTempDir;

TEST(GetFileListTest, OneFileGivesOneExactLine) {
  ScopedTempDir dir;
  dir.Write("Prog/a.exe", "abc");
  const std::string folder = text::FromPath(dir.path() / "Prog");
  const std::string want = folder + kLocalSeparator + "a.exe\t900150983CD24FB0D6963F7D28E17F72\r\n";
  EXPECT_EQ(List(folder + kLocalSeparator), want);
  EXPECT_EQ(List(folder), want);  // the separator is added when missing
}

TEST(GetFileListTest, NothingToList) {
  ScopedTempDir dir;
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "hollow/a/b");
  fs::create_directories(dir.path() / "hollow/c");
  EXPECT_EQ(List(text::FromPath(dir.path() / "empty")), "");
  EXPECT_EQ(List(text::FromPath(dir.path() / "hollow")), "");
  EXPECT_EQ(List(text::FromPath(dir.path() / "missing")), "");
  dir.Write("plain.txt", "x");
  EXPECT_EQ(List(text::FromPath(dir.path() / "plain.txt")), "");  // a file is no folder
}

TEST(GetFileListTest, UpdaterAndPublisherNames) {
  ProgramSlot slot;
  slot.check_file = "PROG.MD5";
  slot.skip_file = "user.cfg";
  EXPECT_EQ(UpdaterLeaveOut(slot), (std::vector<std::string>{"PROG.MD5", "local_PROG.MD5", "user.cfg"}));
  EXPECT_EQ(PublisherLeaveOut("PROG.MD5", ""), (std::vector<std::string>{"PROG.MD5", ""}));

  // The updater's own three files are not listed; an empty name leaves nothing out.
  ScopedTempDir dir;
  for (const char* name : {"prog", "PROG.MD5", "local_PROG.MD5", "user.cfg"}) dir.Write(name, "x");
  const std::string folder = text::FromPath(dir.path()) + kLocalSeparator;
  EXPECT_EQ(List(folder, UpdaterLeaveOut(slot)), folder + "prog\t" + DigestOfBytes("x") + "\r\n");
  slot.skip_file.clear();
  const std::string without_skip = List(folder, UpdaterLeaveOut(slot));
  EXPECT_EQ(std::count(without_skip.begin(), without_skip.end(), '\n'), 2);
}

// The updater's working files, in any folder, are not in its list of an
// installed folder; a list to publish still shows them (nothing installs one).
TEST(GetFileListTest, UpdaterListLeavesOutWorkingFiles) {
  ScopedTempDir dir;
  const std::string part = PartNameFor("prog");
  for (const std::string& name : {std::string("prog"), part, std::string(kLockName),
                                 "sub/" + AsideNameFor("a"), std::string("sub/.tide")}) {
    dir.Write(name, "x");
  }
  const std::string folder = text::FromPath(dir.path()) + kLocalSeparator;
  std::ostringstream installed;
  GetFileList(folder, {}, installed, LineBreakNames::kLeaveOut);
  const std::string x = "\t" + DigestOfBytes("x") + "\r\n";
  const std::string got = installed.str();
  EXPECT_EQ(got.size(), (folder + "prog" + x + folder + "sub" + kLocalSeparator + ".tide" + x).size());
  EXPECT_NE(got.find(folder + "prog" + x), std::string::npos);
  EXPECT_EQ(got.find(kWorkingPrefix), std::string::npos);
  std::ostringstream published;
  GetFileList(folder, {}, published);
  EXPECT_NE(published.str().find(part), std::string::npos);
}

TEST(LoadListLinesTest, SplitsAtEveryLineEnd) {
  struct Case { const char* name; std::string text; std::vector<std::string> want; };
  const Case cases[] = {
      {"empty", "", {}},
      {"CR LF", "a\tX\r\nb\tY\r\n", {"a\tX", "b\tY"}},
      {"LF and CR", "a\nb\rc", {"a", "b", "c"}},
      {"empty lines kept inside", "a\r\n\r\nb\n\n", {"a", "", "b", ""}},
      {"LF CR is two ends", "a\n\rb", {"a", "", "b"}},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadListLines(dir.Write("list", c.text)), c.want);
  }
  EXPECT_THROW(LoadListLines(dir.path() / "missing"), IoError);
}

TEST(SplitAuditLineTest, PathBeforeFirstTab) {
  struct Case { const char* line; const char* path; const char* digest; };
  const Case cases[] = {
      {"C:\\a.exe\tABC", "C:\\a.exe", "ABC"},
      {"/a\tB\tC", "/a", "B\tC"},
      {"no tab", "no tab", ""},
      {"\tD", "", "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const AuditLineFields fields = SplitAuditLine(c.line);
    EXPECT_EQ(fields.path, c.path);
    EXPECT_EQ(fields.digest, c.digest);
  }
}

}  // namespace
}  // namespace tide
