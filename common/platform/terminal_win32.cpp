// Reading a secret from the console with echo switched off, and what
// standard error is (Windows).
#include <windows.h>

#include <string>

#include "common/base/errors.h"
#include "common/platform/os.h"
#include "common/base/text.h"
#include "common/platform/win32_handle.h"

namespace tide::os {

// Prompts on the console and reads one line with echo off, putting the saved input mode back
// before returning the text or throwing for a failed read. The two functions after it query
// standard error through its own handle and share no state with the reading.
std::string ReadSecretLine(const std::string& prompt) {
  // The console itself, even when standard input is redirected.
  ScopedHandle in(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  ScopedHandle out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  DWORD saved = 0;
  if (!in.valid() || !GetConsoleMode(in.get(), &saved)) {
    throw IoError("no console to read from: " + text::ErrorMessage(LastError()));
  }
  if (out.valid()) {
    const std::wstring wide = text::ToWide(prompt);
    DWORD written = 0;
    WriteConsoleW(out.get(), wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  }
  // Line input holds the read back until Enter; processed input keeps Ctrl-C from arriving as a
  // character of the line.
  SetConsoleMode(in.get(), (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                               ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::wstring line;
  bool failed = false;
  for (;;) {
    wchar_t c = 0;
    DWORD got = 0;
    if (!ReadConsoleW(in.get(), &c, 1, &got, nullptr)) {
      failed = true;
      break;
    }
    // Enter arrives as CR LF: the CR is dropped and the LF ends the line.
    if (got == 0 || c == L'\n') break;
    if (c != L'\r') line.push_back(c);
  }
  // Taken before the mode is restored, since a later API call may overwrite the thread's last
  // error.
  const std::error_code error = failed ? LastError() : std::error_code();
  SetConsoleMode(in.get(), saved);
  // With echo off, Enter leaves the cursor on the prompt's line.
  if (out.valid()) {
    DWORD written = 0;
    WriteConsoleW(out.get(), L"\r\n", 2, &written, nullptr);
  }
  if (failed) throw IoError("cannot read from the console: " + text::ErrorMessage(error));
  return text::FromWide(line);
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  // GetConsoleMode fails for a file or pipe, so redirected output gives false.
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !GetConsoleScreenBufferInfo(handle, &info)) {
    return 0;
  }
  // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace tide::os
