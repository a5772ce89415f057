// Windows implementation of the OS services (wide API; UTF-8 inside).
#include "common/platform/os.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/win32_handle.h"

namespace tide::os {

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      throw IoError("Cannot find the running executable: " +
                    text::ErrorMessage(LastError()));
    }
    if (n < path.size()) {
      path.resize(n);
      return text::FromWide(path);
    }
    path.resize(path.size() * 2);  // cut off: try with more room
  }
}

void SleepMs(int milliseconds) {
  if (milliseconds > 0) ::Sleep(static_cast<DWORD>(milliseconds));
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> processes;
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return processes;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    ProcessInfo info;
    info.pid = static_cast<long>(entry.th32ProcessID);
    info.exe_name = text::FromWide(entry.szExeFile);
    processes.push_back(std::move(info));
  }
  return processes;
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool EndProcess(long pid) {
  if (pid <= 0) return false;
  // A process we may not open (another user's, a system one) or that ended
  // meanwhile is skipped, as the caller expects.
  ScopedHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                   static_cast<DWORD>(pid)));
  if (!process.valid()) return false;
  // Exit code 0: being ended for an update is no failure of the program,
  // and whatever waits on it sees a normal end.
  if (!TerminateProcess(process.get(), 0)) return false;
  // Its files (the executable above all) stay locked until it has ended.
  WaitForSingleObject(process.get(), 5000);
  return true;
}

void StartDetached(const std::string& path) {
  const std::wstring file = text::ToWide(path);
  // No working folder given: the program inherits the updater's, as the
  // programs started this way always have.
  ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::optional<std::string> Environment(const std::string& name) {
  // The wide form: getenv gives ANSI code page bytes.
  const wchar_t* value = _wgetenv(text::ToWide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return text::FromWide(value);
}

std::string MachineName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return std::string();
  return text::FromWide(std::wstring(name, size));
}

void WriteStandard(std::FILE* stream, std::string_view text) {
  const DWORD which = stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    std::fflush(stream);
    const std::wstring wide = text::ToWide(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::string lines;
  lines.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines.push_back('\r');
    lines.push_back(text[i]);
  }
  const std::string bytes = text::ToAnsiForDisplay(lines);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}


unsigned UsableProcessors() {
  // The process's mask covers the processor group it runs in, which is all
  // a process's threads get unless it asks for more.
  DWORD_PTR process = 0, system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++count;
  }
  if (count == 0) count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace tide::os
