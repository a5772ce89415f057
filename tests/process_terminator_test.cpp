// The rule KillProgram applies to each process: the executable's file name
// with A-Z folded, and for a script the short name the kernel keeps or the
// script's path on the command line. KillProgram against real child
// processes is in process_terminator_posix_test.cpp.
#include "updater/process_terminator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/os.h"

namespace tide::updater {
namespace {

TEST(RunsProgramTest, NameRules) {
  struct Case {
    const char* exe_name;
    const char* comm;
    std::vector<std::string> argv;
    const char* wanted;
    bool want;
  };
  const Case cases[] = {
      {"Prog.exe", "Prog.exe", {"./Prog.exe"}, "PROG.EXE", true},
      {"prog", "prog", {"prog"}, "prog2", false},
      // Only A-Z fold: other bytes must be equal.
      {"\xc3\xa9t\xc3\xa9", "x", {}, "\xc3\x89T\xc3\x89", false},
      // A short script name: the kernel's name is the whole name.
      {"python3.11", "tool.py", {"/usr/bin/python3", "/opt/tool.py"}, "tool.py", true},
      // A cut name is confirmed by the script path on the command line.
      {"dash", "a-very-long-scr", {"/bin/sh", "/opt/a-very-long-script.sh"}, "a-very-long-script.sh", true},
      {"dash", "a-very-long-scr", {"/bin/sh", "/opt/a-very-long-scraper.sh"}, "a-very-long-script.sh", false},
      // The executable unreadable: the kernel's name, confirmed by argv[0].
      {"", "short", {}, "short", true},
      {"", "another-long-pr", {"/opt/another-long-program"}, "another-long-program", true},
      // A cut name that comes from the executable itself names nothing new.
      {"another-long-pr-x", "another-long-pr", {"/opt/another-long-program"}, "another-long-program", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    os::ProcessInfo process;
    process.pid = 1;
    process.exe_name = c.exe_name;
    process.comm = c.comm;
    process.argv = c.argv;
    EXPECT_EQ(RunsProgram(process, c.wanted), c.want);
  }
}

}  // namespace
}  // namespace tide::updater
