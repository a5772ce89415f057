// A stand-in for a program the updater keeps up to date: it notes each start
// in "started.log" in the folder above its own (outside the install, which
// must equal the release), with the size of its own file so that versions
// can be told apart, and its working folder in "working_folder.txt" there
// (UTF-16), then runs until "stop" appears beside that log or a
// minute has passed.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t own[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
  std::wstring path(own, n);
  std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
  const std::wstring above = folder.substr(0, folder.find_last_of(L'\\'));

  WIN32_FILE_ATTRIBUTE_DATA info = {};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info);
  const std::string line = "started " + std::to_string(info.nFileSizeLow) + "\r\n";
  HANDLE log = CreateFileW((above + L"\\started.log").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(log);
  }
  wchar_t working[MAX_PATH * 4];
  const DWORD working_length = GetCurrentDirectoryW(MAX_PATH * 4, working);
  HANDLE note = CreateFileW((above + L"\\working_folder.txt").c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (note != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(note, working, working_length * sizeof(wchar_t), &written, nullptr);
    CloseHandle(note);
  }
  const std::wstring stop = above + L"\\stop";
  for (int i = 0; i < 600; ++i) {
    if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(100);
  }
  return 0;
}
