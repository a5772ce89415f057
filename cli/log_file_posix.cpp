#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/run_output.h"
#include "common/base/errors.h"

namespace tide::cli {

LogFile::LogFile(const std::string& path) {
  // O_APPEND: every write lands at the end, whoever else appends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw IoError("cannot open the log file " + path + ": " + std::strerror(errno));
  handle_ = fd;
}

LogFile::~LogFile() { ::close(static_cast<int>(handle_)); }

void LogFile::Append(const std::string& line) {
  const std::string out = line + "\n";
  // One write per line; a short one (a full disk) is not retried, so no
  // later part of the line lands after another run's.
  [[maybe_unused]] const ssize_t written =
      ::write(static_cast<int>(handle_), out.data(), out.size());
}

}  // namespace tide::cli
