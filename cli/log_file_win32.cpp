#include <windows.h>

#include "cli/run_output.h"
#include "common/base/errors.h"
#include "common/base/text.h"

namespace tide::cli {

LogFile::LogFile(const std::string& path) : path_(path) {
  // FILE_APPEND_DATA alone: every write lands at the end, whoever else
  // appends, as O_APPEND does.
  // FILE_FLAG_OPEN_REPARSE_POINT: a link (or junction) planted at the name
  // is opened as itself, and refused below, never followed to a file that
  // someone else chose.
  const HANDLE file = CreateFileW(
      text::ToPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw IoError("cannot open the log file " + path + " (error " +
                  std::to_string(GetLastError()) + ")");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(file);
    throw IoError("cannot open the log file " + path +
                  ": it is a link or a folder, which a log is never written through");
  }
  handle_ = reinterpret_cast<intptr_t>(file);
}

LogFile::~LogFile() {
  Flush();
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

size_t LogFile::Write(const std::string& out, std::string& why) {
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle_), out.data(), static_cast<DWORD>(out.size()),
                 &written, nullptr)) {
    why = "error " + std::to_string(GetLastError());
    return 0;
  }
  if (written == out.size()) return out.size();
  why = "a line written short";
  return written;
}

}  // namespace tide::cli
