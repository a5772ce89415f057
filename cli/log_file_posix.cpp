#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/run_output.h"
#include "common/base/errors.h"

namespace tide::cli {

LogFile::LogFile(const std::string& path) : path_(path) {
  // O_APPEND: every write lands at the end, whoever else appends.
  // O_NOFOLLOW: a link planted at the name (in a folder others may write)
  // must not choose the file a root timer appends to, nor create its target.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ELOOP) {
    throw IoError("cannot open the log file " + path +
                  ": it is a symbolic link, which a log is never written through");
  }
  if (fd < 0) throw IoError("cannot open the log file " + path + ": " + std::strerror(errno));
  handle_ = fd;
}

LogFile::~LogFile() {
  Flush();
  ::close(static_cast<int>(handle_));
}

size_t LogFile::Write(const std::string& out, std::string& why) {
  errno = 0;
  const ssize_t written = ::write(static_cast<int>(handle_), out.data(), out.size());
  if (written == static_cast<ssize_t>(out.size())) return out.size();
  why = written < 0 ? std::strerror(errno) : "a line written short";
  return written < 0 ? 0 : static_cast<size_t>(written);
}

}  // namespace tide::cli
