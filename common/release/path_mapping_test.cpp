#include "common/release/path_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace tide {
namespace {

// The same rules with the POSIX separator: the Windows text with "\" and "/"
// swapped.
std::string Slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

TEST(GetMainDirTest, FolderNameFromPath) {
  struct Case { const char* path; const char* want; };
  const Case cases[] = {
      {R"(C:\Apps\Prog\)", "Prog"},
      {R"(\\server\share\Prog\)", "Prog"},
      {R"(C:\Apps\Prog)", R"(Apps\Pro)"},
      {R"(C:\)", ":"},
      {"", ""},
      // The prefix is removed wherever it occurs, not only in front.
      {R"(C:\Prog\C:\Prog\)", "Prog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetMainDir(c.path, '\\'), c.want);
    EXPECT_EQ(GetMainDir(Slashes(c.path), '/'), Slashes(c.want));
  }
  EXPECT_EQ(GetMainDir("/opt/Prog/", '/'), "Prog");
  EXPECT_EQ(GetMainDir("/", '/'), "");
}

TEST(DisplayNameTest, ParentPathRemovedEverywhere) {
  struct Case { const char* folder; const char* name; const char* field; const char* parent; const char* want; };
  const Case cases[] = {
      {R"(C:\Apps\Prog\)", "Prog", R"(C:\Apps\Prog\sub\a.dll)", R"(C:\Apps\)", R"(\Prog\sub\a.dll)"},
      {R"(C:\Apps\Prog\)", "Prog", R"(C:\Apps\Prog\a.exe)", R"(C:\Apps\)", R"(\Prog\a.exe)"},
      {R"(C:\Prog\Prog\)", "Prog", R"(C:\Prog\Prog\x.dll)", R"(C:\)", R"(\Prog\Prog\x.dll)"},
      // Letter case counts: a differently written folder stays in place.
      {R"(C:\Apps\Prog\)", "Prog", R"(c:\apps\Prog\a.exe)", R"(C:\Apps\)", R"(\c:\apps\Prog\a.exe)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(ParentPath(c.folder, c.name, '\\'), c.parent);
    EXPECT_EQ(DisplayName(c.field, c.folder, c.name, '\\'), c.want);
    EXPECT_EQ(ParentPath(Slashes(c.folder), c.name, '/'), Slashes(c.parent));
    EXPECT_EQ(DisplayName(Slashes(c.field), Slashes(c.folder), c.name, '/'), Slashes(c.want));
  }
}

TEST(GetUriTest, RemoteDirectoryAndFileName) {
  struct Case { const char* display; const char* root; int style; const char* dir; const char* file; };
  const Case cases[] = {
      {R"(\Prog\sub\a.dll)", "/", 1, "//Prog/sub/", "a.dll"},
      {R"(\Prog\sub\a.dll)", "/pub", 1, "/pub/Prog/sub/", "a.dll"},
      {R"(\Prog\sub\a.dll)", "/", 0, R"(\\Prog\sub\)", "a.dll"},
      {R"(\Prog\a.exe)", "/", 1, "//Prog/", "a.exe"},
      {R"(\Prog\a.exe)", "/pub", 0, R"(\pub\Prog\)", "a.exe"},
      // The root is converted too, whatever style it came in.
      {R"(\Prog\a.exe)", R"(\srv\pub)", 1, "/srv/pub/Prog/", "a.exe"},
      // Any style other than 0 acts as 1.
      {R"(\Prog\a.exe)", "/", -1, "//Prog/", "a.exe"},
      {R"(\Prog\a.exe)", "/", 7, "//Prog/", "a.exe"},
      // No separator at all: the file lies in the root.
      {"a.exe", "/pub/", 1, "/pub/", "a.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.display) + " " + c.root + " " + std::to_string(c.style));
    const RemoteLocation windows = Get_Uri(c.display, c.root, c.style, '\\');
    EXPECT_EQ(windows.directory, c.dir);
    EXPECT_EQ(windows.file_name, c.file);
    const RemoteLocation posix = Get_Uri(Slashes(c.display), c.root, c.style, '/');
    EXPECT_EQ(posix.directory, c.dir);
    EXPECT_EQ(posix.file_name, c.file);
  }
  // A "\" inside a POSIX file name is part of the name, never a folder.
  const RemoteLocation odd = Get_Uri(R"(/Prog/a\b.txt)", "/", 1, '/');
  EXPECT_EQ(odd.directory, "//Prog/");
  EXPECT_EQ(odd.file_name, R"(a\b.txt)");
}

TEST(GetUriTest, SameFolderGivesSameDirectoryText) {
  EXPECT_EQ(Get_Uri("/Prog/sub/a.dll", "/", 1, '/').directory,
            Get_Uri("/Prog/sub/b.dll", "/", 1, '/').directory);
}

TEST(IsAcceptedDestinationTest, InsideInstallDirectoryWithoutDotDot) {
  struct Case { const char* field; const char* install; bool ignore_case; bool want; };
  const Case cases[] = {
      {R"(C:\Apps\Prog\a.exe)", R"(C:\Apps\Prog\)", true, true},
      {R"(C:\Apps\Prog\sub\a.dll)", R"(C:\Apps\Prog\)", true, true},
      {R"(c:\apps\prog\a.exe)", R"(C:\Apps\Prog\)", true, true},
      {R"(c:\apps\prog\a.exe)", R"(C:\Apps\Prog\)", false, false},
      {R"(C:\Apps\Other\a.exe)", R"(C:\Apps\Prog\)", true, false},
      {R"(C:\Apps\Prog2\a.exe)", R"(C:\Apps\Prog\)", true, false},
      {R"(C:\Apps\Prog\..\evil.exe)", R"(C:\Apps\Prog\)", true, false},
      {R"(C:\Apps\Prog\sub\..)", R"(C:\Apps\Prog\)", true, false},
      {R"(C:\Apps\Prog\sub/../../x)", R"(C:\Apps\Prog\)", true, false},
      {R"(C:\Apps\Prog\..a\b..\...\x)", R"(C:\Apps\Prog\)", true, true},
      {R"(C:\Apps\Prog\)", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(IsAcceptedDestination(c.field, c.install, '\\', c.ignore_case), c.want);
  }
  EXPECT_TRUE(IsAcceptedDestination("/opt/Prog/sub/a", "/opt/Prog/", '/', false));
  EXPECT_FALSE(IsAcceptedDestination("/opt/prog/a", "/opt/Prog/", '/', false));
  EXPECT_FALSE(IsAcceptedDestination("/opt/Prog/../../etc/passwd", "/opt/Prog/", '/', false));
  EXPECT_FALSE(IsAcceptedDestination("/opt/Prog/a/..", "/opt/Prog/", '/', false));
  // A NUL would cut the name the OS sees; CR and LF split list lines.
  for (const std::string_view field : {std::string_view("/opt/Prog/keep.txt\0x", 20),
                                       std::string_view("/opt/Prog/a\rb"),
                                       std::string_view("/opt/Prog/a\nb")}) {
    EXPECT_FALSE(IsAcceptedDestination(field, "/opt/Prog/", '/', false));
  }
}

// Names that would reach a device, a working file of the updater, or a
// path no file system holds are no destinations, whatever folder they are in.
TEST(IsAcceptedDestinationTest, DeviceWorkingAndOverlongNamesAreRefused) {
  struct Case { std::string field; char separator; bool want; };
  const std::string win = R"(C:\Apps\Prog\)";
  const std::string posix = "/opt/Prog/";
  const Case cases[] = {
      {win + "COM1", '\\', false},
      {win + "sub\\com9.txt", '\\', false},
      {win + "aux.tar.gz", '\\', false},
      {win + "NUL:", '\\', false},
      {win + "Con .log", '\\', false},
      {win + "lpt3\\a.dll", '\\', false},
      {win + "sub/PRN", '\\', false},
      {win + "COM\xC2\xB9", '\\', false},
      {win + "CONOUT$", '\\', false},
      {win + "COM10", '\\', true},
      {win + "COM0", '\\', true},
      {win + "CONSOLE.txt", '\\', true},
      {win + "auxiliary\\nul1", '\\', true},
      {win + "xCOM1", '\\', true},
      {posix + "COM1", '/', true},  // an ordinary name on POSIX
      {win + ".tide~lock", '\\', false},
      {win + "sub\\.tide~p0123456789abcdef0123456789abcdef", '\\', false},
      {posix + ".tide~aside", '/', false},
      {posix + ".tide~x/a", '/', true},  // only the file name is a working name
      {posix + ".tide", '/', true},
      {posix + std::string(4096 - posix.size(), 'a'), '/', true},
      {posix + std::string(4097 - posix.size(), 'a'), '/', false},
      {posix + std::string(1 << 20, 'a'), '/', false},
      {win + std::string(32767 - win.size(), 'a'), '\\', true},
      {win + std::string(32768 - win.size(), 'a'), '\\', false},
      // Three UTF-8 bytes, one UTF-16 unit; four bytes, two units.
      {win + [] { std::string s; for (int i = 0; i < 10000; ++i) s += "\xE5\x8A\x9F"; return s; }(),
       '\\', true},
      {win + [] { std::string s; for (int i = 0; i < 16380; ++i) s += "\xF0\x9F\x98\x80"; return s; }(),
       '\\', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.substr(0, 60) + " (" + std::to_string(c.field.size()) + " bytes)");
    const std::string& install = c.separator == '/' ? posix : win;
    EXPECT_EQ(IsAcceptedDestination(c.field, install, c.separator, true), c.want);
  }
}

}  // namespace
}  // namespace tide
