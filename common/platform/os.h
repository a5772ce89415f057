// The operating-system services the runs need beyond the standard library.
// One source file per platform implements them (os_posix.cpp, os_win32.cpp),
// and one more the terminal's (terminal_posix.cpp, terminal_win32.cpp).
#ifndef TIDE_COMMON_PLATFORM_OS_H_
#define TIDE_COMMON_PLATFORM_OS_H_

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tide::os {

// Full path of the running executable.
std::string ExecutablePath();

// Blocks the calling thread.
void SleepMs(int milliseconds);

struct ProcessInfo {
  long pid = 0;
  std::string exe_name;  // file name of the executable, without folders
  std::string comm;      // the kernel's short name (scripts show their own name)
  std::vector<std::string> argv;
};
// Every process the system shows; entries that vanish meanwhile are left out.
std::vector<ProcessInfo> ListProcesses();
long CurrentProcessId();
// Ends the process at once. False when it may not be ended or is gone.
bool EndProcess(long pid);

// Starts `path` detached from this process (own session), without waiting
// and without checking the outcome. A file that is not executable is handed
// to the desktop's opener.
void StartDetached(const std::string& path);

// Puts the file `from` in place of `to` in the same folder, replacing it; on
// failure throws IoError and `to` is as it was. On Windows a file that
// cannot be replaced because a program still runs it (the updater's own
// executable above all) is renamed aside to `to` + kAsideSuffix first, and
// put back should the new file not take its place.
void InstallFile(const std::string& from, const std::string& to);
inline constexpr char kAsideSuffix[] = ".tide-old";
// Removes the files InstallFile renamed aside in `folder` and below, where
// their programs have ended since; the others stay for a later start.
// Nothing on POSIX, where a running file is replaced in place.
void RemoveAsideFiles(const std::string& folder);

// Writes UTF-8 `text` to a standard stream (stdout, stderr) as the system
// shows text: on a Windows console as UTF-16, redirected on Windows in the
// ANSI code page (a character it lacks becomes its default character), on
// POSIX as it is.
void WriteStandard(std::FILE* stream, std::string_view text);

// The UTF-8 value of an environment variable, or nothing when it is unset.
std::optional<std::string> Environment(const std::string& name);

// Reads a line from the terminal without echo (for passwords).
std::string ReadSecretLine(const std::string& prompt);

// True when standard error is a terminal (not a file or a pipe).
bool StandardErrorIsTerminal();

// This machine's name as the network knows it (the host name; on Windows
// the computer's DNS host name), UTF-8; empty when the system gives none.
std::string MachineName();

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_OS_H_
