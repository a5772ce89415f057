// POSIX (Linux) implementation of the file-system services.
#include "common/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/base/errors.h"

namespace tide::os {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw IoError(what + " " + path + ": " + std::strerror(errno));
}

void RefuseNul(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw IoError("Refused a file name holding a NUL byte");
  }
}

// Closes a descriptor on every way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The process's umask, read without changing it (umask(2) can only be read
// by setting it, which would race with other threads creating files).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  return 022;
}

}  // namespace

void CreateFreshFile(const std::string& path) {
  RefuseNul(path);
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      throw IoError("Cannot create " + path + ": a folder of that name is in the way");
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail("Cannot remove", path);
  } else if (errno != ENOENT) {
    Fail("Cannot create", path);
  }
  // O_EXCL fails on any name that exists again, links included.
  const ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) Fail("Cannot create", path);
}

bool FoldersAreReal(const std::string& base, std::string_view relative) {
  if (base.find('\0') != std::string::npos || relative.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string path = base;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  bool missing = false;  // below a missing folder nothing exists
  size_t start = 0;
  while (true) {
    const size_t end = relative.find('/', start);
    const std::string_view name = relative.substr(start, end - start);
    if (name == "..") return false;
    if (end == std::string_view::npos) return true;  // the file itself
    start = end + 1;
    if (name.empty() || name == "." || missing) continue;
    path.append(name);
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) return false;
      missing = true;
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return false;
    path.push_back('/');
  }
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

void SetModeForNewFile(const std::string& path) {
  RefuseNul(path);
  const ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) Fail("Cannot read", path);
  char head[4] = {};
  ssize_t got = 0;
  while (got < 4) {
    const ssize_t n = read(fd.get(), head + got, sizeof(head) - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", path);
    if (n == 0) break;
    got += n;
  }
  const bool executable = (got >= 4 && std::memcmp(head, "\x7F" "ELF", 4) == 0) ||
                          (got >= 2 && head[0] == '#' && head[1] == '!');
  const mode_t mode = (executable ? 0755 : 0644) & ~CurrentUmask();
  if (fchmod(fd.get(), mode) != 0) Fail("Cannot set the mode of", path);
}

std::vector<std::string> VisibleFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (folder.find('\0') != std::string::npos) return names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end;
       !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::FILE* OpenFileStream(const std::filesystem::path& path, const char* mode) {
  std::FILE* file = nullptr;
  if (mode[0] == 'r') {
    file = std::fopen(path.c_str(), mode);
  } else {
    // A download never writes through a link planted at its name.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                      (mode[0] == 'a' ? O_APPEND : O_TRUNC);
    int fd = -1;
    if (path.native().find('\0') != std::string::npos) {
      errno = EINVAL;  // the OS would see a shorter name
    } else {
      fd = open(path.c_str(), flags, 0666);
    }
    if (fd >= 0 && (file = fdopen(fd, mode)) == nullptr) close(fd);
  }
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

LinkKind LinkAt(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_symlink(ec)) return LinkKind::kNotALink;  // the listing's own type
  const std::filesystem::file_status target = entry.status(ec);
  if (ec || !std::filesystem::exists(target) || std::filesystem::is_directory(target)) {
    return LinkKind::kToFolderOrNothing;
  }
  return LinkKind::kToFile;
}

}  // namespace tide::os
