// Replacing files on Windows: a running program's file is renamed aside and
// replaced, the aside copy goes once the program has ended, and a file held
// by another program stays as it was. Ending a program leaves exit code 0,
// and a program started again inherits the starter's working folder.
#include "common/platform/os.h"
#include "common/platform/fs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/base/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"
#include "common/base/text.h"

namespace tide::os {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScopedTempDir;

// Runs a copy of the sample program (built beside this test) from `exe`.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& exe) {
    const fs::path sample = text::ToPath(ExecutablePath()).parent_path() / "sample_program.exe";
    fs::copy_file(sample, exe);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    std::wstring command = L"\"" + exe.native() + L"\"";
    started_ = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                              nullptr, nullptr, &startup, &info_);
    if (started_) WaitForInputIdle(info_.hProcess, 2000);
  }
  ~RunningProgram() { End(); }
  bool started() const { return started_; }
  long pid() const { return static_cast<long>(info_.dwProcessId); }
  // The exit code once it has ended within `ms`; STILL_ACTIVE otherwise.
  DWORD ExitCodeWithin(DWORD ms) const {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(info_.hProcess, ms) == WAIT_OBJECT_0) {
      GetExitCodeProcess(info_.hProcess, &code);
    }
    return code;
  }
  bool running() const { return started_ && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  void End() {
    if (!started_) return;
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 10000);
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
    started_ = false;
  }

 private:
  PROCESS_INFORMATION info_ = {};
  bool started_ = false;
};

TEST(InstallFileTest, RunningProgramIsReplacedAndItsOldFileRemovedLater) {
  ScopedTempDir dir;
  // "功" (A5 5C in code page 950) in the folder: the names go as UTF-16.
  const fs::path folder = dir.path() / text::ToPath("\xE5\x8A\x9F");
  fs::create_directories(folder / "sub");
  const fs::path exe = folder / "sub" / "prog.exe";
  RunningProgram program(exe);
  ASSERT_TRUE(program.started());
  const std::string old_bytes = ReadFileBytes(exe);
  const fs::path part = dir.Write(folder / "sub" / "prog.exe.part", "new version");

  const InsideFolder sub = InsideFolder::Open(text::FromPath(folder), "sub", false);
  // Windows refuses to replace a running file: it went aside. (wine may let
  // the replace through; then nothing is aside.)
  const bool went_aside = sub.Replace("prog.exe.part", "prog.exe", "aside.bin");
  EXPECT_EQ(ReadFileBytes(exe), "new version");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(program.running());
  const fs::path aside = folder / "sub" / "aside.bin";
  EXPECT_EQ(fs::exists(aside), went_aside);
  RecordProperty("went_aside", went_aside ? "yes" : "no");
  std::printf("running file renamed aside: %s\n", went_aside ? "yes" : "no");
  if (went_aside) {
    EXPECT_EQ(ReadFileBytes(aside), old_bytes);
  }

  program.End();
  EXPECT_EQ(sub.Remove("aside.bin"), went_aside);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(ReadFileBytes(exe), "new version");
}

TEST(InstallFileTest, FileHeldWithoutSharingStaysAsItWas) {
  ScopedTempDir dir;
  const fs::path target = dir.Write("data.bin", "old");
  const fs::path part = dir.Write("data.bin.part", "new");
  HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const InsideFolder folder = InsideFolder::Open(text::FromPath(dir.path()), "", false);
  try {
    folder.Replace("data.bin.part", "data.bin", "aside.bin");
    ADD_FAILURE() << "replaced a file held without sharing";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find("data.bin"), std::string::npos) << error.what();
  }
  CloseHandle(holder);
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_EQ(ReadFileBytes(part), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "aside.bin"));
  // Once free, the same call goes through.
  EXPECT_FALSE(folder.Replace("data.bin.part", "data.bin", "aside.bin"));
  EXPECT_EQ(ReadFileBytes(target), "new");
}

TEST(EndProcessTest, EndedProgramLeavesExitCodeZero) {
  ScopedTempDir dir;
  fs::create_directories(dir.path() / "prog");
  RunningProgram program(dir.path() / "prog" / "prog.exe");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(EndProcess(program.pid()));
  EXPECT_EQ(program.ExitCodeWithin(5000), 0u);
}

TEST(StartDetachedTest, ProgramInheritsTheStartersWorkingFolder) {
  ScopedTempDir dir;
  const fs::path folder = dir.path() / text::ToPath("\xE7\xA8\x8B\xE5\xBC\x8F");  // 程式
  fs::create_directories(folder);
  const fs::path exe = folder / "prog.exe";
  fs::copy_file(text::ToPath(ExecutablePath()).parent_path() / "sample_program.exe", exe);
  const fs::path starter_folder = dir.path() / "starter";
  fs::create_directories(starter_folder);
  const fs::path saved = fs::current_path();
  fs::current_path(starter_folder);
  StartDetached(text::FromPath(exe));
  fs::current_path(saved);

  const fs::path note = dir.path() / "working_folder.txt";
  const auto written = [&note] {
    std::error_code ec;
    return fs::exists(note, ec) && fs::file_size(note, ec) > 0 && !ec;
  };
  for (int i = 0; i < 200 && !written(); ++i) SleepMs(50);
  SleepMs(100);  // one WriteFile: the note is whole once it has a size
  dir.Write("stop", "");
  const std::string bytes = ReadFileBytes(note);
  // Until the program has seen "stop" and ended, it holds this test's
  // output open (and its file): the run would wait for its minute.
  std::error_code ec;
  for (int i = 0; i < 200 && !fs::remove(exe, ec); ++i) SleepMs(50);
  const std::wstring working(reinterpret_cast<const wchar_t*>(bytes.data()),
                             bytes.size() / sizeof(wchar_t));
  EXPECT_TRUE(fs::equivalent(fs::path(working), starter_folder))
      << text::FromWide(working);
}

}  // namespace
}  // namespace tide::os
