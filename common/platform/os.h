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

// mingw's printf family follows the C standard, not the Microsoft one.
#ifdef __MINGW32__
#define TIDE_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define TIDE_PRINTF_FORMAT printf
#endif

namespace tide::os {

// Full path of the running executable.
std::string ExecutablePath();

// How many processors this process may run on, at least 1: those of its
// affinity mask (taskset, a cpuset), and on Linux no more than its cgroup's
// CPU quota allows, rounded up, where one is set (a container's --cpus).
// The machine's core count says nothing of either.
unsigned UsableProcessors();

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

// Writes UTF-8 `text` to a standard stream (stdout, stderr) as the system
// shows text: on a Windows console as UTF-16, redirected on Windows in the
// ANSI code page (a character it lacks becomes its default character), on
// POSIX as it is.
// Redirected on Windows, every line ends in CR LF, as text files there do.
// Every text the command line shows goes through here.
void WriteStandard(std::FILE* stream, std::string_view text);
// WriteStandard of the text that printf makes of `format` and what follows.
void PrintStandard(std::FILE* stream, const char* format, ...)
    __attribute__((format(TIDE_PRINTF_FORMAT, 2, 3)));

// The UTF-8 value of an environment variable, or nothing when it is unset.
std::optional<std::string> Environment(const std::string& name);

// Reads a line from the terminal without echo (for passwords).
std::string ReadSecretLine(const std::string& prompt);

// True when standard error is a terminal (not a file or a pipe).
bool StandardErrorIsTerminal();
// The width in columns of the terminal standard error shows on now; 0 when
// it is no terminal or does not tell.
int StandardErrorColumns();

// This machine's name as the network knows it (the host name; on Windows
// the computer's DNS host name), UTF-8; empty when the system gives none.
std::string MachineName();

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_OS_H_
