// POSIX (Linux) implementation of the file-system services.
#include "common/platform/fs.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/errors.h"
#include "common/base/text.h"

namespace tide::os {
namespace {

// Reads errno when called, so nothing that may change it, such as close, can run between the
// failed call and this one; StreamOf saves it for that reason.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw IoError(what + " " + path + ": " + std::strerror(errno));
}

// A path handed over by c_str() ends at its first NUL: "a", NUL, "b" would name the file "a".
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
    // For a line "Umask:", a tab and "0022", the text after the first six characters is read as
    // octal and gives 022; strtoul skips the tab.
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
  // lstat looks at the name itself, so a link to a folder is unlinked below rather than refused as
  // a folder.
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

// For "a/b/c.txt" the levels a and a/b are examined with lstat, and c.txt ends the walk
// unexamined. The answer holds only for the moment of the call; InsideFolder keeps the folder open
// instead.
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
    // Tested before the return for the last component, so a closing ".." is refused too.
    if (name == "..") return false;
    if (end == std::string_view::npos) return true;  // the file itself
    start = end + 1;
    // Even below a missing folder the loop goes on, because a later ".." must still be found.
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
  // read may return fewer bytes than asked for or be interrupted, so it is repeated until four
  // bytes or the end; a shorter file leaves `got` below 4.
  while (got < 4) {
    const ssize_t n = read(fd.get(), head + got, sizeof(head) - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", path);
    if (n == 0) break;
    got += n;
  }
  // The literal is split because E is a hexadecimal digit and would otherwise join the escape
  // before it. The length tests let a file of just "#!" count as executable, but not a cut ELF
  // header.
  const bool executable = (got >= 4 && std::memcmp(head, "\x7F" "ELF", 4) == 0) ||
                          (got >= 2 && head[0] == '#' && head[1] == '!');
  // With a umask of 027, 0755 becomes 0750 and 0644 becomes 0640.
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

bool NameExists(const std::filesystem::path& path) {
  struct stat st;
  // Only ENOENT counts as free: a name that cannot be examined, say for lack of permission, is
  // reported as standing there.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool IsFolder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::filesystem::path LongPath(const std::string& path) { return text::ToPath(path); }

std::string ShownPath(const std::filesystem::path& path) { return text::FromPath(path); }

bool ListFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string& why) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // `ec` covers both the opening and each step: a failure to open skips the loop, one in the
  // middle ends it with the entries before it kept.
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    FolderEntry found{text::FromPath(entry.path().filename()), entry.path(),
                      FolderEntry::Type::kFile, false};
    std::error_code type_ec;
    switch (LinkAt(entry)) {
      case LinkKind::kToFolderOrNothing:
        found.type = FolderEntry::Type::kNeither;
        break;
      case LinkKind::kToFile:
        break;
      case LinkKind::kNotALink:
        if (entry.is_directory(type_ec)) {
          found.type = FolderEntry::Type::kFolder;
        } else {
          // A FIFO, a socket or an entry whose type cannot be read stays kFile, but with
          // listed_regular false.
          found.listed_regular = entry.is_regular_file(type_ec);
        }
        break;
    }
    entries.push_back(std::move(found));
  }
  if (!ec) return true;
  why = text::ErrorMessage(ec);
  return false;
}

namespace {

// Removes everything in the open folder `fd` (closed here), links as
// themselves, sub-folders through their own descriptors.
void EmptyFolderAt(int fd) {
  // From here the listing owns `fd`, and closedir closes it; only a failed fdopendir leaves that
  // to this function.
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return;
  }
  // POSIX does not say whether readdir still reports entries removed while it runs, so the names
  // are gathered before the first removal.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int at = dirfd(listing);
  for (const std::string& name : names) {
    // Files and links go at this first attempt. A folder fails here and is opened without
    // following a link, emptied and removed; what resists is passed over, and then the removal of
    // its parent fails as well.
    if (unlinkat(at, name.c_str(), 0) == 0) continue;
    const int sub = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    EmptyFolderAt(sub);
    unlinkat(at, name.c_str(), AT_REMOVEDIR);
  }
  closedir(listing);
}

}  // namespace

bool RemoveOwnFolder(const std::filesystem::path& base, const std::string& name) {
  // The view is given its length, 2, since a plain literal would end at the NUL and test for the
  // slash only.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return false;
  }
  const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return false;
  bool removed = false;
  const int fd = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_uid == geteuid()) {
    // EmptyFolderAt closes what it gets, so it gets a duplicate. `fd` stays open until after the
    // comparison below, which keeps the folder's inode number from being given to a new one.
    EmptyFolderAt(dup(fd));
    // The name still holds the folder emptied: not one swapped in since.
    struct stat named;
    removed = fstatat(base_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
              named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
              unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) == 0;
  }
  if (fd >= 0) close(fd);
  close(base_fd);
  return removed;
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

namespace tide::os {
namespace {

// RefuseOddName turns a false answer into an IoError; Remove and RemoveEmptyFolder return false
// instead, as they report failure by their result.
bool IsBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

void RefuseOddName(const std::string& folder, const std::string& name) {
  if (!IsBareName(name)) {
    throw IoError("Refused the name '" + name + "' in " + folder);
  }
}

// A descriptor as an unbuffered stream; the descriptor is closed on failure.
std::FILE* StreamOf(int fd, const char* mode, const std::string& path) {
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    Fail("Cannot open", path);
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// Opens the folder `name` in `parent` without following a link there.
int OpenFolderAt(int parent, const std::string& name) {
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

struct InsideFolder::Handles {
  // With -1 the destructor closes nothing, so a failed open can throw with the Handles already
  // attached.
  int fd = -1;
};

// Each level is opened from the descriptor of the one before: base "/opt/app" with relative "a//b"
// opens /opt/app, then a, skips the empty name, opens b, and leaves path_ as "/opt/app/a/b/".
InsideFolder InsideFolder::Open(const std::string& base, std::string_view relative, bool create) {
  RefuseNul(base);
  if (relative.find('\0') != std::string_view::npos) {
    throw IoError("Refused a file name holding a NUL byte");
  }
  InsideFolder folder;
  folder.path_ = base;
  if (folder.path_.empty() || folder.path_.back() != '/') folder.path_.push_back('/');
  folder.handles_ = new Handles;
  // The base itself may lie behind links: the operator chose it.
  folder.handles_->fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.handles_->fd < 0) Fail("Cannot open", base);
  size_t start = 0;
  // The walk ends when start reaches size + 1; an empty `relative` takes one round with an empty
  // name and yields the base itself.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") throw IoError("Refused '..' below " + folder.path_);
    const std::string path = folder.path_ + name;
    int next = OpenFolderAt(folder.handles_->fd, name);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that another process made the level in between; the second OpenFolderAt then
      // decides whether it is a real folder.
      if (mkdirat(folder.handles_->fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        Fail("Cannot create", path);
      }
      next = OpenFolderAt(folder.handles_->fd, name);
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        throw IoError("Cannot open " + path + ": a link or a file stands where a folder should be");
      }
      Fail("Cannot open", path);
    }
    // The parent is given up only once the child is open, so a throw above leaves the parent's
    // descriptor to the destructor, and between levels just one is held.
    close(folder.handles_->fd);
    folder.handles_->fd = next;
    folder.path_ = path + "/";
  }
  return folder;
}

InsideFolder::~InsideFolder() {
  if (handles_ == nullptr) return;
  if (handles_->fd >= 0) close(handles_->fd);
  delete handles_;
}

InsideFolder InsideFolder::Sub(const std::string& name) const {
  RefuseOddName(path_, name);
  InsideFolder sub;
  sub.path_ = path_ + name + "/";
  sub.handles_ = new Handles;
  sub.handles_->fd = OpenFolderAt(handles_->fd, name);
  if (sub.handles_->fd < 0) Fail("Cannot open", path_ + name);
  return sub;
}

InsideFolder::Kind InsideFolder::KindOf(const std::string& name) const {
  RefuseOddName(path_, name);
  struct stat info;
  if (fstatat(handles_->fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::kMissing;
    Fail("Cannot examine", path_ + name);
  }
  if (S_ISREG(info.st_mode)) return Kind::kFile;
  if (S_ISDIR(info.st_mode)) return Kind::kFolder;
  return Kind::kOther;
}

std::vector<std::pair<std::string, InsideFolder::Kind>> InsideFolder::Entries() const {
  std::vector<std::pair<std::string, Kind>> entries;
  // The listing gets its own descriptor: closedir closes it.
  const int fd = openat(handles_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return entries;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry that KindOf cannot examine stays in the list as kOther; one removed since readdir
    // returned it comes out as kMissing.
    Kind kind = Kind::kOther;
    try {
      kind = KindOf(name);
    } catch (const IoError&) {
    }
    entries.emplace_back(name, kind);
  }
  closedir(dir);
  return entries;
}

std::FILE* InsideFolder::CreateFresh(const std::string& name) const {
  RefuseOddName(path_, name);
  const std::string path = path_ + name;
  const Kind kind = KindOf(name);
  if (kind == Kind::kFolder) {
    throw IoError("Cannot create " + path + ": a folder of that name is in the way");
  }
  // Asked before the unlink, so a refused creation leaves the old file in place.
  if (FileOperationFails(FileOperation::kCreate)) {
    errno = EIO;
    Fail("Cannot create", path);
  }
  if (kind != Kind::kMissing && unlinkat(handles_->fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    Fail("Cannot remove", path);
  }
  // O_EXCL fails on any name that exists again, links included.
  const int fd = openat(handles_->fd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) Fail("Cannot create", path);
  return StreamOf(fd, "wb", path);
}

std::FILE* InsideFolder::OpenExisting(const std::string& name, const char* mode) const {
  RefuseOddName(path_, name);
  const bool read = mode[0] == 'r';
  const int fd = openat(handles_->fd, name.c_str(),
                        (read ? O_RDONLY : O_WRONLY | O_APPEND) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Fail(read ? "Cannot read" : "Cannot write", path_ + name);
  struct stat info;
  // The open descriptor is examined, not the name, so the answer holds for the very file the
  // stream will use.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw IoError("Cannot open " + path_ + name + ": not a regular file");
  }
  return StreamOf(fd, mode, path_ + name);
}

std::FILE* InsideFolder::OpenOrCreate(const std::string& name) const {
  RefuseOddName(path_, name);
  if (FileOperationFails(FileOperation::kCreate)) {
    errno = EIO;
    Fail("Cannot open", path_ + name);
  }
  // Neither O_EXCL nor O_TRUNC is set: an existing file opens with its content intact, and two
  // openers at once get the same file, which FileLock relies on.
  const int fd = openat(handles_->fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) Fail("Cannot open", path_ + name);
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw IoError("Cannot open " + path_ + name + ": not a regular file");
  }
  return StreamOf(fd, "r+b", path_ + name);
}

void InsideFolder::GiveModeFor(std::FILE* file, const std::string& to) const {
  RefuseOddName(path_, to);
  const int fd = fileno(file);
  struct stat info;
  // A link at `to` does not lend its target's mode, since Replace puts the new file in the link's
  // own place.
  if (fstatat(handles_->fd, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
    // An installed file keeps its permission bits (an executable stays so).
    if (fchmod(fd, info.st_mode & 07777) != 0) Fail("Cannot set the mode of", path_ + to);
    return;
  }
  char head[4] = {};
  ssize_t got = 0;
  while (got < 4) {
    const ssize_t n = pread(fd, head + got, sizeof(head) - static_cast<size_t>(got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", path_ + to);
    if (n == 0) break;
    got += n;
  }
  const bool executable = (got >= 4 && std::memcmp(head, "\x7F" "ELF", 4) == 0) ||
                          (got >= 2 && head[0] == '#' && head[1] == '!');
  const mode_t mode = (executable ? 0755 : 0644) & ~CurrentUmask();
  if (fchmod(fd, mode) != 0) Fail("Cannot set the mode of", path_ + to);
}

// The third name goes unused: a running executable's name can be renamed over here, so nothing is
// moved aside and the result is false.
bool InsideFolder::Replace(const std::string& from, const std::string& to, const std::string&) const {
  RefuseOddName(path_, from);
  RefuseOddName(path_, to);
  if (FileOperationFails(FileOperation::kRename)) {
    errno = EIO;
    Fail("Cannot replace", path_ + to);
  }
  // rename replaces a link at `to` as itself, never what it points to.
  if (renameat(handles_->fd, from.c_str(), handles_->fd, to.c_str()) != 0) {
    Fail("Cannot replace", path_ + to);
  }
  return false;
}

bool InsideFolder::LinkAs(const std::string& name, const std::string& copy) const {
  RefuseOddName(path_, name);
  RefuseOddName(path_, copy);
  if (FileOperationFails(FileOperation::kCreate)) {
    errno = EIO;
    Fail("Cannot create", path_ + copy);
  }
  // Flags of 0 make linkat link a symbolic link itself rather than its target.
  if (linkat(handles_->fd, name.c_str(), handles_->fd, copy.c_str(), 0) == 0) return true;
  // With these errors the link cannot be made here, for instance because the file system has no
  // hard links or the file has reached its limit of them, and the caller may go another way. An
  // existing `copy` gives EEXIST and throws.
  if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK) return false;
  Fail("Cannot create", path_ + copy);
}

bool InsideFolder::Remove(const std::string& name) const {
  if (!IsBareName(name) || FileOperationFails(FileOperation::kRemove)) return false;
  return unlinkat(handles_->fd, name.c_str(), 0) == 0;  // a folder fails: EISDIR
}

bool InsideFolder::RemoveEmptyFolder(const std::string& name) const {
  if (!IsBareName(name)) return false;
  // A link is not a folder to rmdir: ENOTDIR.
  return unlinkat(handles_->fd, name.c_str(), AT_REMOVEDIR) == 0;
}

int64_t StreamLength(std::FILE* file, const std::string& name) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) Fail("Cannot read", name);
  return static_cast<int64_t>(info.st_size);
}

void SyncToDisk(std::FILE* file, const std::string& name) {
  if (FileOperationFails(FileOperation::kSync)) {
    errno = EIO;
    Fail("Cannot write", name);
  }
  // fflush first hands stdio's buffer to the kernel; fsync alone would miss those bytes.
  if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) Fail("Cannot write", name);
}

void InsideFolder::Sync() const {
  // fsync on the folder's descriptor covers its names, not the content of the files in it, which
  // needs SyncToDisk or SyncFileSystem.
  if (FileOperationFails(FileOperation::kSync) || fsync(handles_->fd) != 0) {
    Fail("Cannot write", path_);
  }
}

bool InsideFolder::SyncFileSystem() const {
#ifdef __linux__
  if (FileOperationFails(FileOperation::kSync) || syncfs(handles_->fd) != 0) {
    Fail("Cannot write", path_);
  }
  return true;
#else
  return false;
#endif
}

void StartWriteBack(std::FILE* file) {
#ifdef __linux__
  // Offset 0 with length 0 means the whole file. The result is dropped because this only gives an
  // early start: durability and errors are left to the later sync.
  if (std::fflush(file) == 0) sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

void EmptyStream(std::FILE* file, const std::string& name) {
  // Buffered bytes go out before the cut, or they would land in the emptied file later. ftruncate
  // leaves the position alone, hence the rewind.
  std::fflush(file);
  if (ftruncate(fileno(file), 0) != 0) Fail("Cannot write", name);
  std::rewind(file);
}

std::optional<FileLock> FileLock::Take(InsideFolder folder, const std::string& name) {
  // The folder's own lock first: whatever stands at the name, a second
  // taker stops here, and only one taker at a time clears the name.
  int folder_lock;
  while ((folder_lock = flock(folder.handles_->fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (folder_lock != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    Fail("Cannot lock", folder.path());
  }
  ClearName(folder, name);
  // The flock belongs to the open folder, whose descriptor moves into the FileLock: the folder
  // stays locked as long as that object lives, and is let go at once when no lock comes back.
  return TakeFileOnly(std::move(folder), name);
}

std::optional<FileLock> FileLock::TakeFileOnly(InsideFolder folder, const std::string& name) {
  // A holder removes the file before it lets go; a file opened before that
  // is no longer the lock, so it is given up and the name opened again.
  for (int tries = 0; tries < 100; ++tries) {
    std::FILE* file = folder.OpenOrCreate(name);
    const int fd = fileno(file);
    int result;
    while ((result = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
      const int error = errno;
      std::fclose(file);
      if (error == EWOULDBLOCK) return std::nullopt;
      throw IoError("Cannot lock " + folder.path() + name + ": " + std::strerror(error));
    }
    struct stat opened;
    struct stat named;
    // Say a holder has inode 10 and this call opened it too. The holder removes the name and
    // closes, so the flock here succeeds on inode 10 while the name is missing or already inode
    // 11. Keeping it would let two runs each hold a lock, so the round is repeated.
    if (fstat(fd, &opened) == 0 &&
        fstatat(folder.handles_->fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      // `folder` is moved only on success; a round that fails still needs it to open the name
      // again.
      return FileLock(std::move(folder), name, file);
    }
    std::fclose(file);
  }
  // After 100 lost rounds the answer is the same as for a lock held by another.
  return std::nullopt;
}

FileLock::~FileLock() {
  // A moved-from lock holds no file and must not remove the name, which the new owner still uses.
  // folder_ is destroyed after this body, so a folder lock taken by Take outlasts the removal of
  // the file.
  if (file_ == nullptr) return;
  // Removed while still held: a run that opened it meanwhile sees that its
  // file is no longer the lock.
  folder_->Remove(name_);
  // Closing the last descriptor of the open file drops its lock.
  std::fclose(file_);
}

}  // namespace tide::os
