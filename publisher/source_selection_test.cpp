/*
 * Runs the path rules of the operator's choice on plain strings: a table of chosen paths through
 * Parse_FilePathName, then picked paths through SkipNameFromPick. Each row carries its own
 * separator, so Windows and POSIX rules are both checked on either platform. The paths need not
 * exist, since nothing here opens a file.
 */
#include "publisher/source_selection.h"

#include <gtest/gtest.h>

namespace tide::publisher {
namespace {

TEST(ParseFilePathNameTest, SplitsOrRefusesTheChosenPath) {
  struct Case {
    const char* path;
    char separator;
    bool accepted;
    const char* folder;
    const char* name;
    const char* audit_list;
  };
  // A refused row expects empty strings, because a refusal sets nothing. "/Prog/prog" leaves the
  // folder "/Prog/" with two separators, one short of the three needed; "C:\prog.exe" leaves just
  // the three characters of a drive root.
  const Case cases[] = {
      {R"(C:\Apps\Prog\Prog.exe)", '\\', true, R"(C:\Apps\Prog\)", "Prog.exe", "PROG.MD5"},
      {R"(C:\Apps\Prog\prog.EXE)", '\\', true, R"(C:\Apps\Prog\)", "prog.EXE", "PROG.MD5"},
      {R"(C:\Apps\Prog\setup.exe.exe)", '\\', true, R"(C:\Apps\Prog\)", "setup.exe.exe",
       "SETUP.MD5.MD5"},
      {R"(C:\Prog\tool)", '\\', true, R"(C:\Prog\)", "tool", "TOOL.MD5"},
      {R"(C:\prog.exe)", '\\', false, "", "", ""},
      {"/opt/Prog/prog", '/', true, "/opt/Prog/", "prog", "PROG.MD5"},
      {"/opt/Prog/Prog.exe", '/', true, "/opt/Prog/", "Prog.exe", "PROG.MD5"},
      // Only ASCII letters change case; the bytes of other characters stay.
      {"/opt/Prog/程式.exe", '/', true, "/opt/Prog/", "程式.exe", "程式.MD5"},
      // No ".EXE": ".MD5" is appended, so the chosen file is never the list.
      {"/opt/Prog/prog.md5", '/', true, "/opt/Prog/", "prog.md5", "PROG.MD5.MD5"},
      {"/opt/Prog/run.sh", '/', true, "/opt/Prog/", "run.sh", "RUN.SH.MD5"},
      {"/prog", '/', false, "", "", ""},
      {"/Prog/prog", '/', false, "", "", ""},
      {"prog", '/', false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SourceSelection selection;
    selection.main_executable_path = c.path;
    // Set beforehand, so the last check shows that both outcomes leave it alone.
    selection.skip_name = "setup.ini";
    EXPECT_EQ(Parse_FilePathName(selection, c.separator), c.accepted);
    EXPECT_EQ(selection.source_folder, c.folder);
    EXPECT_EQ(selection.main_executable_name, c.name);
    EXPECT_EQ(selection.audit_list_name, c.audit_list);
    EXPECT_EQ(selection.skip_name, "setup.ini");
  }
}

TEST(SkipNameFromPickTest, LeavesTheBareName) {
  EXPECT_EQ(SkipNameFromPick(R"(C:\Apps\Prog\setup.ini)", R"(C:\Apps\Prog\)"), "setup.ini");
  EXPECT_EQ(SkipNameFromPick("/opt/Prog/setup.ini", "/opt/Prog/"), "setup.ini");
  // An empty pick, as the window passes when no row is selected, gives an empty skip name.
  EXPECT_EQ(SkipNameFromPick("", "/opt/Prog/"), "");
}

}  // namespace
}  // namespace tide::publisher
