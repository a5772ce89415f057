// POSIX implementation of owner-only files.
#include "common/platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/errors.h"

namespace tide::os {

void CreateOwnerOnlyFile(const std::filesystem::path& file, std::string_view content) {
  // O_EXCL with O_NOFOLLOW: a link planted at the name is not followed, and
  // nothing existing is emptied. The mode is set at creation, so the secret
  // is never readable by others, not even for a moment.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw IoError("cannot create " + file.string() + ": " + std::strerror(errno));
  }
  // The umask may only take bits away, but be exact about the result.
  bool ok = fchmod(fd, 0600) == 0;
  size_t written = 0;
  while (ok && written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  const int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(file.c_str());
    throw IoError("cannot write " + file.string() + ": " + std::strerror(saved));
  }
}

std::string OwnerOnlyProblem(const std::filesystem::path& file) {
  struct stat info;
  if (stat(file.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("open to other users (mode ") + mode + "; chmod 600 it)";
  }
  return {};
}

}  // namespace tide::os
