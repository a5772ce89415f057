// Windows implementation of the file-system services (wide API). Links on
// Windows are reparse points: a symbolic link or junction is removed as
// itself, never followed, and never counts as a real folder.
#include "common/platform/fs.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/win32_handle.h"

namespace tide::os {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  const std::error_code error = LastError();
  throw IoError(what + " " + path + ": " + text::ErrorMessage(error));
}

void RefuseNul(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw IoError("Refused a file name holding a NUL byte");
  }
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool NotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Ends a FindFirstFileExW search on every way out.
class ScopedFind {
 public:
  explicit ScopedFind(HANDLE search) : search_(search) {}
  ~ScopedFind() {
    if (valid()) FindClose(search_);
  }
  ScopedFind(const ScopedFind&) = delete;
  ScopedFind& operator=(const ScopedFind&) = delete;
  bool valid() const { return search_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return search_; }

 private:
  HANDLE search_;
};

}  // namespace

void CreateFreshFile(const std::string& path) {
  RefuseNul(path);
  const std::wstring wide = text::ToWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
      throw IoError("Cannot create " + path + ": a folder of that name is in the way");
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A link to a folder is removed as a folder entry, the link alone.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wide.c_str())
                                                               : DeleteFileW(wide.c_str());
    if (!removed && !NotFound(GetLastError())) Fail("Cannot remove", path);
  } else if (!NotFound(GetLastError())) {
    Fail("Cannot create", path);
  }
  // CREATE_NEW fails on any name that exists again; a reparse point planted
  // meanwhile is opened as itself, not followed.
  ScopedHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) Fail("Cannot create", path);
}

bool FoldersAreReal(const std::string& base, std::string_view relative) {
  if (base.find('\0') != std::string::npos || relative.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string path = base;
  if (!path.empty() && !IsSeparator(path.back())) path.push_back('\\');
  bool missing = false;  // below a missing folder nothing exists
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < relative.size() && !IsSeparator(relative[end])) ++end;
    const std::string_view name = relative.substr(start, end - start);
    if (name == "..") return false;
    if (end >= relative.size()) return true;  // the file itself
    start = end + 1;
    if (name.empty() || name == "." || missing) continue;
    path.append(name);
    const DWORD attributes = GetFileAttributesW(text::ToWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (!NotFound(GetLastError())) return false;
      missing = true;
      continue;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return false;
    }
    path.push_back('\\');
  }
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // No access asked for: a running program's file can be examined too.
  ScopedHandle file(CreateFileW(text::ToWide(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void SetModeForNewFile(const std::string& path) { RefuseNul(path); }

std::vector<std::string> VisibleFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (folder.find('\0') != std::string::npos) return names;
  WIN32_FIND_DATAW found;
  const ScopedFind search(FindFirstFileExW(text::ToWide(folder + "*").c_str(), FindExInfoBasic,
                                           &found, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return names;
  do {
    if (found.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
      continue;
    }
    names.push_back(text::FromWide(found.cFileName));
  } while (FindNextFileW(search.get(), &found));
  return names;
}

LinkKind LinkAt(const std::filesystem::directory_entry& entry) {
  const DWORD attributes = GetFileAttributesW(entry.path().c_str());  // the link's own
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return LinkKind::kNotALink;
  }
  // The reparse tag comes with the name's directory entry.
  WIN32_FIND_DATAW found;
  const ScopedFind search(FindFirstFileExW(entry.path().c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0));
  if (search.valid() && !IsReparseTagNameSurrogate(found.dwReserved0)) {
    return LinkKind::kNotALink;
  }
  // A tag that cannot be read counts as a link: safer not to look through.
  // Opened without a flag that stops at the link: what it names.
  ScopedHandle target(CreateFileW(entry.path().c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!target.valid() || !GetFileInformationByHandle(target.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return LinkKind::kToFolderOrNothing;
  }
  return LinkKind::kToFile;
}

std::FILE* OpenFileStream(const std::filesystem::path& path, const char* mode) {
  const std::string_view how(mode);
  const bool read = how.starts_with('r');
  const bool append = how.starts_with('a');
  // Others keep every kind of access meanwhile, renaming and deleting
  // included: _wfsopen's widest sharing leaves out delete.
  HANDLE handle = CreateFileW(path.c_str(), read ? GENERIC_READ : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr,
                              read ? OPEN_EXISTING : append ? OPEN_ALWAYS : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    errno = NotFound(error) ? ENOENT
            : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
                                                                               : EIO;
    return nullptr;
  }
  const int flags = _O_BINARY | (read ? _O_RDONLY : _O_WRONLY) | (append ? _O_APPEND : 0);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd == -1) {
    CloseHandle(handle);
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, read ? "rb" : append ? "ab" : "wb");
  if (file == nullptr) {
    _close(fd);  // closes the handle too
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace tide::os
