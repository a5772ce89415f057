// What tide.exe shows an operator with code page 950: on a console, read
// back cell by cell from the console's screen, every Chinese character
// whole (never "?"); redirected, the same texts in code page 950 bytes with
// lines ending in CR LF. Needs a display: wine makes a console only there.
// Usage: console_win32_test TIDE_EXE
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/platform/win32_handle.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

std::wstring g_tide;

// 不存在的 ("does not exist"), 程式 ("program"), 한 (outside code page 950).
constexpr char kMissing[] = "\xE4\xB8\x8D\xE5\xAD\x98\xE5\x9C\xA8\xE7\x9A\x84";
constexpr char kProgram[] = "\xE7\xA8\x8B\xE5\xBC\x8F";
constexpr char kHangul[] = "\xED\x95\x9C";

// Runs tide.exe with `args` (UTF-8) and both standard streams on `out`;
// returns its exit code.
DWORD RunTide(const std::string& args, HANDLE out) {
  std::wstring command = L"\"" + g_tide + L"\" " + text::ToWide(args);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    ADD_FAILURE() << "cannot start tide.exe: " << GetLastError();
    return 999;
  }
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);
  WaitForSingleObject(process.get(), 60000);
  DWORD code = 999;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// The console's own screen, the rows up to the cursor, as UTF-8 lines
// (trailing blanks dropped). A wide character that takes two cells may come
// back twice: the second of a pair of equal wide characters is dropped.
std::string Screen(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  GetConsoleScreenBufferInfo(console, &info);
  std::string shown;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
    DWORD got = 0;
    ReadConsoleOutputCharacterW(console, row.data(), info.dwSize.X, COORD{0, y}, &got);
    row.resize(got);
    while (!row.empty() && row.back() == L' ') row.pop_back();
    shown += text::FromWide(row) + "\n";
  }
  return shown;
}

// A fresh screen of the console, large enough for the usage texts, that a
// child can write to.
HANDLE NewScreen() {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  const HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                  CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen != INVALID_HANDLE_VALUE) SetConsoleScreenBufferSize(screen, COORD{120, 200});
  return screen;
}

class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
  }
  void SetUp() override { ASSERT_EQ(text::AnsiCodePage(), 950u) << "run with code page 950"; }
  ScopedTempDir dir_;
};

// Texts that hold the names of the command line, Windows' own texts and
// the refusal of a name the code page lacks, as the console shows them.
TEST_F(ConsoleTest, ConsoleShowsEveryCharacterWhole) {
  const std::string missing = text::FromPath(dir_.path()) + "\\" + kMissing;
  const fs::path prog = dir_.path() / text::ToPath(kProgram);
  dir_.Write(prog / text::ToPath(std::string(kHangul) + ".txt"), "x");
  const std::string key_folder = text::FromPath(dir_.path()) + "\\" + kProgram;
  struct Case {
    std::string args;
    DWORD status;
    std::string shown;
  };
  const Case cases[] = {
      {"audit \"" + missing + "\"", 2, "tide audit: '" + missing + "' does not exist"},
      {"audit \"" + text::FromPath(prog) + "\"", 1, std::string(kHangul) + ".txt"},
      {"keygen --secret-key \"" + key_folder + "\\s.key\" --public-key \"" + key_folder +
           "\\p.pub\"",
       0, "secret key: " + key_folder + "\\s.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ScopedHandle screen(NewScreen());
    ASSERT_TRUE(screen.valid()) << GetLastError();
    EXPECT_EQ(RunTide(c.args, screen.get()), c.status);
    const std::string shown = Screen(screen.get());
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(shown.find('?'), std::string::npos) << shown;
  }
}

// Redirected, the same text is code page 950 bytes with CR LF line ends.
TEST_F(ConsoleTest, RedirectedTextIsCodePage950WithCrLf) {
  const std::string missing = text::FromPath(dir_.path()) + "\\" + kMissing;
  const fs::path file = dir_.path() / "e.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  {
    ScopedHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(out.valid());
    EXPECT_EQ(RunTide("audit \"" + missing + "\"", out.get()), 2u);
  }
  const std::string bytes = test::ReadFileBytes(file);
  EXPECT_EQ(bytes, text::ToAnsi("tide audit: '" + missing + "' does not exist") + "\r\n");
}

}  // namespace
}  // namespace tide

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int wide_argc = 0;
  wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_argc);
  if (wide_argc < 2) {
    std::fprintf(stderr, "usage: console_win32_test TIDE_EXE\n");
    return 2;
  }
  std::wstring tide = wide_argv[wide_argc - 1];
  // ctest names it by its Linux path: wine shows the Linux root as Z:.
  if (tide.starts_with(L"/")) {
    for (wchar_t& c : tide) c = c == L'/' ? L'\\' : c;
    tide = L"Z:" + tide;
  }
  tide::g_tide = tide;
  return RUN_ALL_TESTS();
}
