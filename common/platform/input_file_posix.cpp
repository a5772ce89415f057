#include "common/platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/base/errors.h"
#include "common/base/text.h"

namespace tide::os {
namespace {

IoError ReadError(const std::filesystem::path& file, const std::string& why) {
  return IoError("Cannot read file '" + text::FromPath(file) + "': " + why);
}

}  // namespace

void InputFile::Open(std::filesystem::path file, bool listed_regular) {
  Close();
  file_ = std::move(file);
  if (!listed_regular) {
    // Opening a FIFO waits for a writer, and opening a device may act on
    // it: look at what the name is first.
    std::error_code ec;
    const auto status = std::filesystem::status(file_, ec);
    if (ec) throw ReadError(file_, text::ErrorMessage(ec));
    if (!std::filesystem::is_regular_file(status)) throw ReadError(file_, "not a regular file");
  }
  if (file_.native().find('\0') != std::string::npos) {
    throw ReadError(file_, std::strerror(EINVAL));  // the OS would see a shorter name
  }
  // Non-blocking, so that a FIFO put in the listed file's place meanwhile
  // opens at once and is refused below; a regular file reads the same.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw ReadError(file_, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw ReadError(file_, std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ReadError(file_, "not a regular file");
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  got_ = 0;
  at_end_ = false;
}

bool InputFile::is_open() const { return fd_ >= 0; }

void InputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t InputFile::Read(uint8_t* buffer, size_t capacity) {
  ssize_t got;
  do {
    got = ::read(fd_, buffer, capacity);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw ReadError(file_, std::strerror(errno));
  const size_t bytes = static_cast<size_t>(got);
  got_ += bytes;
  // A short read that reaches the size the file had is its end; one that
  // finds more (the file grew) or less (it shrank) reads on until a read
  // finds nothing.
  at_end_ = bytes == 0 || (bytes < capacity && got_ == size_);
  return bytes;
}

}  // namespace tide::os
