// Windows implementation of the file-system services (wide API). Links on
// Windows are reparse points: a symbolic link or junction is removed as
// itself, never followed, and never counts as a real folder.
#include "common/platform/fs.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/win32_handle.h"

namespace tide::os {
namespace {

// LastError() is read before anything else, because building the message text could run calls that
// overwrite the thread's last error. Call this straight after the failing call for the same
// reason.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  const std::error_code error = LastError();
  throw IoError(what + " " + path + ": " + text::ErrorMessage(error));
}

// The wide API takes names as NUL-terminated strings, so "file.txt\0x" would reach the disk as
// "file.txt" and touch a different file from the one asked for.
void RefuseNul(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw IoError("Refused a file name holding a NUL byte");
  }
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Windows reports a missing last name and a missing folder on the way with different codes. Both
// mean that nothing stands at the path; other codes, such as access denied, say nothing about
// that.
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
  // Copying is ruled out because two owners would close the same search handle twice.
  ScopedFind(const ScopedFind&) = delete;
  ScopedFind& operator=(const ScopedFind&) = delete;
  bool valid() const { return search_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return search_; }

 private:
  HANDLE search_;
};

}  // namespace

namespace {

// CreateFreshFile for the file-system path `wide`; `path` names it in messages.
void CreateFreshWide(const std::wstring& wide, const std::string& path) {
  // GetFileAttributesW describes a reparse point itself and not its target, so a link to a folder
  // shows both the directory and the reparse bit here.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
      throw IoError("Cannot create " + path + ": a folder of that name is in the way");
    }
    // DeleteFileW refuses a file marked read-only, so the mark is taken off first. If that fails,
    // the removal below fails too and is reported there.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A link to a folder is removed as a folder entry, the link alone.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wide.c_str())
                                                               : DeleteFileW(wide.c_str());
    // A name that vanished between the check and the removal is as good as removed, so only other
    // errors count.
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

}  // namespace

void CreateFreshFile(const std::string& path) {
  RefuseNul(path);
  CreateFreshWide(LongPath(path).native(), path);
}

// Walks `relative` level by level and looks up each folder on the way, but not the last name. With
// base "C:\b" and "real/sub/x" it examines C:\b\real and C:\b\real\sub and then returns true
// without asking about x. A link, a file or an unreadable level on the way gives false; a missing
// level is fine.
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
    // This is tested before the end of the path and before the `missing` shortcut, so "real/.." is
    // refused although ".." is its last name, and "missing/../../x" is refused although nothing
    // below "missing" is looked up.
    if (name == "..") return false;
    if (end >= relative.size()) return true;  // the file itself
    start = end + 1;
    if (name.empty() || name == "." || missing) continue;
    path.append(name);
    const DWORD attributes = GetFileAttributesW(LongPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // Only a level that is surely absent may pass. When its attributes cannot be read for
      // another reason, it cannot be shown to be a real folder.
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

// Follows links, as the handle is opened without FILE_FLAG_OPEN_REPARSE_POINT, so two paths that
// lead to one file give equal identities. A missing file, a dangling link or a failed query gives
// nullopt. FILE_FLAG_BACKUP_SEMANTICS lets folders be opened as well.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // No access asked for: a running program's file can be examined too.
  ScopedHandle file(CreateFileW(LongPath(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  // The file index comes in two 32-bit halves: high 1 and low 2 make 0x100000002. The cast must
  // come before the shift, since shifting a 32-bit value by 32 is undefined. The index tells files
  // apart only within one volume, hence the serial number beside it.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// No attribute of the file is changed here; only the refusal of a NUL in the name remains.
void SetModeForNewFile(const std::string& path) { RefuseNul(path); }

// `folder` must end with a separator because the pattern is made by adding "*" to it: "C:\b\"
// lists the folder, while "C:\b" would match its siblings whose names start with b. A folder that
// cannot be searched gives an empty list, not an exception.
std::vector<std::string> VisibleFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (folder.find('\0') != std::string::npos) return names;
  WIN32_FIND_DATAW found;
  const ScopedFind search(FindFirstFileExW(text::ToWide(folder + "*").c_str(), FindExInfoBasic,
                                           &found, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return names;
  do {
    // The directory bit also drops ".", ".." and links to folders. `continue` in a do-while goes
    // on to the condition, so a skipped entry still advances the search.
    if (found.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
      continue;
    }
    names.push_back(text::FromWide(found.cFileName));
  } while (FindNextFileW(search.get(), &found));
  return names;
}

// An error other than "not found", such as access denied, counts as existing, so that a caller
// does not take a name for free when something may stand there.
bool NameExists(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return !NotFound(GetLastError());
}

// Unlike IsRealFolder, this accepts a link to a folder too, since such a link carries the
// directory bit itself.
bool IsFolder(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// Behind this prefix Windows takes a path literally: it resolves no "." or "..", turns no "/" into
// "\" and lifts the MAX_PATH limit. LongPath and LongForm therefore do that work before they add
// it.
constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

// `path` with "." and ".." levels resolved, each name kept as it is (a
// plain Win32 path would drop a trailing dot or space), and the long
// prefix in front. `path` is absolute: a drive and a separator, or UNC.
std::wstring LongForm(const std::wstring& path) {
  std::wstring root;
  size_t start;
  // For \\srv\share\x, server_end is 5 and share_end is 11, so the root becomes \\?\UNC\srv\share
  // and the names start at 12. Without a separator after the share, the whole rest is the root and
  // no names follow.
  if (path.starts_with(L"\\\\")) {
    // \\server\share: both stay the root.
    const size_t server_end = path.find(L'\\', 2);
    const size_t share_end =
        server_end == std::wstring::npos ? std::wstring::npos : path.find(L'\\', server_end + 1);
    root = std::wstring(kLongUncPrefix) + path.substr(2, share_end == std::wstring::npos
                                                             ? std::wstring::npos
                                                             : share_end - 2);
    start = share_end == std::wstring::npos ? path.size() : share_end + 1;
  } else {
    root = std::wstring(kLongPrefix) + path.substr(0, 2);
    // Skips the drive letter, the colon and the separator, which LongPath has made sure are there.
    start = 3;
  }
  std::vector<std::wstring> names;
  while (start < path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring name = path.substr(start, end - start);
    if (name == L"..") {
      // A ".." at the root is dropped, as there is nothing above it. For example, C:\a\.\b\..\c.
      // keeps the names a and "c." and becomes \\?\C:\a\c. with its last dot intact.
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != L".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  std::wstring long_path = root;
  for (const std::wstring& name : names) long_path += L"\\" + name;
  if (names.empty() || path.ends_with(L'\\')) long_path += L'\\';
  return long_path;
}

}  // namespace

// Gives the absolute, prefixed form of a path, with "/" turned into "\" first because the later
// tests look only for "\". A path that already has the prefix is returned without resolving "." or
// "..", so such levels would be taken as literal names.
std::filesystem::path LongPath(const std::string& path) {
  std::wstring wide = text::ToWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.starts_with(kLongPrefix)) return std::filesystem::path(wide);
  // The separator is part of the test because "C:x" is relative to the current folder of drive C
  // and must go through GetFullPathNameW like any other relative path.
  const bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\';
  if (!drive && !wide.starts_with(L"\\\\")) {
    // Relative, or on a drive's current folder: the system's own rules
    // make it absolute.
    std::wstring full(MAX_PATH, L'\0');
    DWORD got = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // On success the result is the length without the closing NUL, which is less than the buffer
    // size. A result as large as the buffer or larger is the size needed, so the call is made
    // again with that much room.
    if (got >= full.size()) {
      full.resize(got);
      got = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    // When the system cannot make the path absolute, it is returned without the prefix, and the
    // caller's own file call then reports what is wrong with it.
    if (got == 0 || got >= full.size()) return std::filesystem::path(wide);
    full.resize(got);
    wide = full;
  }
  return std::filesystem::path(LongForm(wide));
}

std::string ShownPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  // The UNC prefix must be tried first because the shorter prefix matches it too:
  // \\?\UNC\srv\share would otherwise be shown as UNC\srv\share and not as \\srv\share.
  if (wide.starts_with(kLongUncPrefix)) {
    return text::FromWide(L"\\\\" + wide.substr(kLongUncPrefix.size()));
  }
  if (wide.starts_with(kLongPrefix)) return text::FromWide(wide.substr(kLongPrefix.size()));
  return text::FromWide(wide);
}

namespace {

// Removes what `folder` (a long path) holds, reparse points as themselves.
void EmptyFolder(const std::wstring& folder) {
  std::vector<FolderEntry> entries;
  std::string why;
  // The list is complete, and its search closed, before the first removal. The result is not
  // checked: whatever was listed is removed, and anything left over makes the RemoveDirectoryW
  // that follows in the caller fail.
  ListFolder(std::filesystem::path(folder), entries, why);
  for (const FolderEntry& entry : entries) {
    // The entry's own attributes are needed, as entry.type describes a link by its target: a link
    // to a folder is listed as kNeither, yet it has to go through RemoveDirectoryW.
    const DWORD attributes = GetFileAttributesW(entry.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(entry.path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      DeleteFileW(entry.path.c_str());
    } else {
      // Only a real folder is walked. For a link, RemoveDirectoryW takes away the link and leaves
      // the contents of its target alone.
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) EmptyFolder(entry.path.native());
      RemoveDirectoryW(entry.path.c_str());
    }
  }
}

}  // namespace

// Removes the folder `name` directly inside `base` with all it holds. The result is true only if
// the folder itself went, which requires that it was emptied completely; after false, part of its
// contents may already be gone.
bool RemoveOwnFolder(const std::filesystem::path& base, const std::string& name) {
  // The explicit length 4 puts the NUL into the set of refused characters; without it the view
  // would end before the NUL.
  if (name.empty() || name.find_first_of(std::string_view("\\/:\0", 4)) != std::string::npos) {
    return false;
  }
  const std::wstring folder = LongPath(text::FromPath(base)).native();
  const std::wstring path =
      folder + (folder.ends_with(L'\\') ? L"" : L"\\") + text::ToWide(name);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  EmptyFolder(path);
  return RemoveDirectoryW(path.c_str()) != 0;
}

// Adds to `entries` without clearing it. On false, `why` holds the reason and the entries read up
// to then stay in the list, so a caller must check the result before it takes the list as
// complete.
bool ListFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string& why) {
  std::wstring base = folder.native();
  if (base.empty() || base.back() != L'\\') base.push_back(L'\\');
  WIN32_FIND_DATAW found;
  const ScopedFind search(FindFirstFileExW((base + L"*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH));
  if (!search.valid()) {
    // Folders normally list "." and "..", so "*" finds nothing only in a place without them, such
    // as the root of an empty drive. A folder that does not exist gives ERROR_PATH_NOT_FOUND and
    // is reported as a failure.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // nothing in it
    why = text::ErrorMessage(LastError());
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry entry{text::FromWide(name), std::filesystem::path(base + name),
                      FolderEntry::Type::kFile, true};
    const DWORD attributes = found.dwFileAttributes;
    // dwReserved0 holds the reparse tag only when the reparse bit is set, so the bit is tested
    // first. Name surrogates are tags that stand for another name, as symbolic links and junctions
    // do; an entry with another kind of tag is treated below as an ordinary file or folder.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(found.dwReserved0)) {
      // A link: listed with its file's content, never walked.
      entry.listed_regular = false;
      ScopedHandle target(CreateFileW(entry.path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      BY_HANDLE_FILE_INFORMATION info;
      // The type stays kFile only when the target opens and is not a folder. A dangling link
      // cannot be opened and ends up as kNeither, like a link to a folder.
      if (!target.valid() || !GetFileInformationByHandle(target.get(), &info) ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        entry.type = FolderEntry::Type::kNeither;
      }
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.type = FolderEntry::Type::kFolder;
    }
    entries.push_back(std::move(entry));
  } while (FindNextFileW(search.get(), &found));
  // FindNextFileW returns zero both at the end and on an error, and only the error code tells them
  // apart. No other call may come between the loop and this test.
  if (GetLastError() == ERROR_NO_MORE_FILES) return true;
  why = text::ErrorMessage(LastError());
  return false;
}

// Tells how a link may be treated: kToFile only if its target opens and is not a folder. Reparse
// points that are not name surrogates count as no link, in line with ListFolder.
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

// Only the first letter of `mode` matters: "r" opens an existing file for reading, "a" appends and
// creates if needed, and anything else empties or creates the file for writing. A "+" has no
// effect. Failure gives null.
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
    // The Windows error is translated to errno, the way callers of fopen look for the reason: a
    // missing file gives ENOENT, a denied or shared-out one EACCES, and the rest EIO.
    const DWORD error = GetLastError();
    errno = NotFound(error) ? ENOENT
            : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
                                                                               : EIO;
    return nullptr;
  }
  // OPEN_ALWAYS leaves the file position at 0; _O_APPEND is what makes the runtime move to the end
  // before each write, so without it appending would overwrite the start of the file.
  const int flags = _O_BINARY | (read ? _O_RDONLY : _O_WRONLY) | (append ? _O_APPEND : 0);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  // Until _open_osfhandle succeeds the handle is still ours to close; afterwards the descriptor
  // owns it, and calling CloseHandle as well would close it twice.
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

namespace tide::os {
namespace {

// A bare name is one level in its folder. A separator would lead to another folder, and a colon
// would name a drive or a stream of the file. The length 4 keeps the NUL in the set.
bool IsBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/:\0", 4)) == std::string::npos;
}

void RefuseOddName(const std::string& folder, const std::string& name) {
  if (!IsBareName(name)) throw IoError("Refused the name '" + name + "' in " + folder);
}

// Everyone may read and write the folder's contents, nobody may rename or
// remove the folder while we hold it.
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFileShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A folder handle at `path`, or INVALID_HANDLE_VALUE; a reparse point is
// opened as itself when `own_links` is set.
HANDLE OpenFolderHandle(const std::wstring& path, bool own_links) {
  // Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Reading attributes is all the
  // access that AttributesOf needs.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kFolderShare, nullptr,
                     OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (own_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                     nullptr);
}

// INVALID_FILE_ATTRIBUTES has every bit set, so callers must compare with it and not rely on
// testing a single bit.
DWORD AttributesOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

bool IsRealFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The final path of an open handle, as the file system resolved it.
std::wstring FinalPath(HANDLE handle) {
  std::wstring path(512, L'\0');
  for (;;) {
    const DWORD got = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED);
    if (got == 0) return std::wstring();
    // A result below the buffer size is the length without the NUL. Otherwise it is the size
    // needed: a path of 600 characters first returns 601, the buffer grows to 602, and the second
    // call returns 600. An empty string means that the query failed.
    if (got < path.size()) {
      path.resize(got);
      return path;
    }
    path.resize(got + 1);
  }
}

// The disk reports a name in the case it was created with, which may differ from the case asked
// for. The ordinal comparison does not depend on the user's locale.
bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A handle as an unbuffered stream; the handle is closed on failure.
std::FILE* StreamOf(HANDLE handle, int flags, const char* mode, const std::string& path) {
  // Takes over `handle` whatever happens: each failure closes it, through CloseHandle before the
  // descriptor exists and through _close after that. `flags` and `mode` must describe the same
  // access as the handle was opened with.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    throw IoError("Cannot open " + path);
  }
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) {
    _close(fd);
    throw IoError("Cannot open " + path);
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

}  // namespace

// The order of `folders` matters: back() is the handle of the folder itself, and its final path is
// what OpenPlaced compares with. `long_path` names the same folder and must change together with
// it.
struct InsideFolder::Handles {
  std::vector<HANDLE> folders;  // the base, then each level on the way
  // The folder's long path (LongPath), with a separator at its end: every
  // name in it is reached as it is named, however deep.
  std::wstring long_path;
  std::wstring Of(const std::string& name) const { return long_path + text::ToWide(name); }
  ~Handles() {
    for (HANDLE handle : folders) CloseHandle(handle);
  }
};

InsideFolder InsideFolder::Open(const std::string& base, std::string_view relative, bool create) {
  RefuseNul(base);
  if (relative.find('\0') != std::string_view::npos) {
    throw IoError("Refused a file name holding a NUL byte");
  }
  InsideFolder folder;
  folder.path_ = base;
  if (folder.path_.empty() || !IsSeparator(folder.path_.back())) folder.path_.push_back('\\');
  // Handed to `folder` at once, so that an exception further down destroys `folder` and with it
  // closes the handles collected so far.
  folder.handles_ = new Handles;
  folder.handles_->long_path = LongPath(base).native();
  if (folder.handles_->long_path.back() != L'\\') folder.handles_->long_path.push_back(L'\\');
  // The base itself may lie behind links: the operator chose it.
  const HANDLE root = OpenFolderHandle(folder.handles_->long_path, false);
  if (root == INVALID_HANDLE_VALUE) Fail("Cannot open", base);
  folder.handles_->folders.push_back(root);
  size_t start = 0;
  // With `<=` an empty `relative` makes one round with an empty name and leaves the base itself as
  // the result. For "a//b" the names are "a", "" and "b", after which start is 5, past the length
  // 4, and the loop ends.
  while (start <= relative.size()) {
    size_t end = start;
    while (end < relative.size() && !IsSeparator(relative[end])) ++end;
    const std::string name(relative.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") throw IoError("Refused '..' below " + folder.path_);
    RefuseOddName(folder.path_, name);
    const std::string path = folder.path_ + name;
    const std::wstring wide = folder.handles_->Of(name);
    // The level is opened as itself, so that a link shows up in the check below and is not
    // silently followed.
    HANDLE next = OpenFolderHandle(wide, true);
    if (next == INVALID_HANDLE_VALUE && NotFound(GetLastError()) && create) {
      // Another run may create the folder between the failed open and this call. That is accepted,
      // and the second open and the check after it decide whether a real folder stands there.
      if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        Fail("Cannot create", path);
      }
      next = OpenFolderHandle(wide, true);
    }
    if (next == INVALID_HANDLE_VALUE) Fail("Cannot open", path);
    // Stored before the check, so that the exception below closes this handle too.
    folder.handles_->folders.push_back(next);
    if (!IsRealFolder(AttributesOf(next))) {
      throw IoError("Cannot open " + path + ": a link or a file stands where a folder should be");
    }
    folder.path_ = path + "\\";
    folder.handles_->long_path = wide + L"\\";
  }
  return folder;
}

InsideFolder::~InsideFolder() { delete handles_; }

// Opens one level further down and, unlike Open with `create`, makes nothing: a missing folder
// throws. The result does not depend on this object's lifetime.
InsideFolder InsideFolder::Sub(const std::string& name) const {
  RefuseOddName(path_, name);
  InsideFolder sub;
  sub.path_ = path_ + name + "\\";
  sub.handles_ = new Handles;
  sub.handles_->long_path = handles_->Of(name) + L"\\";
  // The sub-folder holds the whole way too.
  for (HANDLE handle : handles_->folders) {
    // Each handle is duplicated, not shared, because both objects close their own handles when
    // they are destroyed.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      Fail("Cannot open", path_);
    }
    sub.handles_->folders.push_back(copy);
  }
  const HANDLE next = OpenFolderHandle(handles_->Of(name), true);
  if (next == INVALID_HANDLE_VALUE) Fail("Cannot open", path_ + name);
  sub.handles_->folders.push_back(next);
  if (!IsRealFolder(AttributesOf(next))) {
    throw IoError("Cannot open " + path_ + name + ": not a real folder");
  }
  return sub;
}

InsideFolder::Kind InsideFolder::KindOf(const std::string& name) const {
  RefuseOddName(path_, name);
  const DWORD attributes = GetFileAttributesW(handles_->Of(name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Only a name that is surely absent is kMissing. Any other failure throws, so that a caller
    // does not act as if the name were free.
    if (NotFound(GetLastError())) return Kind::kMissing;
    Fail("Cannot examine", path_ + name);
  }
  // Must come before the directory test, because a link to a folder has both bits. Every reparse
  // point is kOther here, whatever its tag, which is stricter than ListFolder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::kOther;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kFolder : Kind::kFile;
}

// Classifies as KindOf does, but from the search results and without opening any entry. A search
// that cannot start gives an empty list.
std::vector<std::pair<std::string, InsideFolder::Kind>> InsideFolder::Entries() const {
  std::vector<std::pair<std::string, Kind>> entries;
  WIN32_FIND_DATAW found;
  const ScopedFind search(FindFirstFileExW((handles_->long_path + L"*").c_str(), FindExInfoBasic,
                                           &found, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return entries;
  do {
    const std::string name = text::FromWide(found.cFileName);
    if (name == "." || name == "..") continue;
    Kind kind = Kind::kFile;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind = Kind::kOther;
    } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind = Kind::kFolder;
    }
    entries.emplace_back(name, kind);
  } while (FindNextFileW(search.get(), &found));
  return entries;
}

namespace {

// Opens `name` in the folder whose final path is `folder_final`, never a
// reparse point, and checks that the handle's final path is that folder's
// followed by the name: nothing on the way was swapped in.
HANDLE OpenPlaced(const std::string& folder, const std::wstring& long_folder,
                  const std::wstring& folder_final, const std::string& name, DWORD access,
                  DWORD share, DWORD disposition) {
  const std::string path = folder + name;
  HANDLE handle = CreateFileW((long_folder + text::ToWide(name)).c_str(), access, share, nullptr,
                              disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) Fail("Cannot open", path);
  const DWORD attributes = AttributesOf(handle);
  // A link was opened as itself above and is turned away here. The handle has to be closed before
  // each throw, as the caller gets it only on success.
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(handle);
    throw IoError("Cannot open " + path + ": not a regular file");
  }
  const std::wstring final_path = FinalPath(handle);
  const std::wstring want = folder_final +
                            (folder_final.empty() || folder_final.back() == L'\\' ? L"" : L"\\") +
                            text::ToWide(name);
  // wine reports a name's trailing dots and spaces dropped (Windows keeps
  // them); the folder's part compares in full all the same.
  std::wstring want_trimmed = want;
  // The bound keeps the folder's part and the separator untouched: for the name "f. " only the dot
  // and the space go, leaving "f".
  while (want_trimmed.size() > folder_final.size() + 1 &&
         (want_trimmed.back() == L'.' || want_trimmed.back() == L' ')) {
    want_trimmed.pop_back();
  }
  if (!folder_final.empty() && !final_path.empty() && !SameTextIgnoringCase(final_path, want) &&
      !SameTextIgnoringCase(final_path, want_trimmed)) {
    CloseHandle(handle);
    throw IoError("Cannot open " + path + ": it lies elsewhere on the disk (" +
                  text::FromWide(final_path) + ")");
  }
  return handle;
}

}  // namespace

std::FILE* InsideFolder::CreateFresh(const std::string& name) const {
  RefuseOddName(path_, name);
  // Asked before the disk is touched, so that a failure signalled here leaves whatever stands at
  // the name in place.
  if (FileOperationFails(FileOperation::kCreate)) throw IoError("Cannot create " + path_ + name);
  CreateFreshWide(handles_->Of(name), path_ + name);
  // CreateFreshWide closes its handle after creating the file. It is opened again through
  // OpenPlaced, so that the stream returned has passed the checks on its type and its place.
  const HANDLE handle = OpenPlaced(path_, handles_->long_path, FinalPath(handles_->folders.back()),
                                   name, GENERIC_WRITE, kFileShare, OPEN_EXISTING);
  return StreamOf(handle, _O_WRONLY, "wb", path_ + name);
}

// A mode starting with "r" reads; any other opens for appending. The file must exist in both
// cases, and its content is kept.
std::FILE* InsideFolder::OpenExisting(const std::string& name, const char* mode) const {
  RefuseOddName(path_, name);
  const bool read = mode[0] == 'r';
  const HANDLE handle = OpenPlaced(path_, handles_->long_path, FinalPath(handles_->folders.back()),
                                   name, read ? GENERIC_READ : GENERIC_WRITE, kFileShare,
                                   OPEN_EXISTING);
  return StreamOf(handle, read ? _O_RDONLY : (_O_WRONLY | _O_APPEND), mode, path_ + name);
}

std::FILE* InsideFolder::OpenOrCreate(const std::string& name) const {
  RefuseOddName(path_, name);
  if (FileOperationFails(FileOperation::kCreate)) throw IoError("Cannot open " + path_ + name);
  // No delete sharing: the file cannot go while another run has it open.
  const HANDLE handle = OpenPlaced(path_, handles_->long_path, FinalPath(handles_->folders.back()),
                                   name, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  return StreamOf(handle, _O_RDWR, "r+b", path_ + name);
}

void InsideFolder::GiveModeFor(std::FILE*, const std::string& to) const { RefuseOddName(path_, to); }

// Moves `from` over `to`. False means that a plain rename did it; true means that the old file was
// first moved to `aside` and still lies there for the caller to deal with. If neither way works it
// throws. An empty or unfit `aside` rules out the second way.
bool InsideFolder::Replace(const std::string& from, const std::string& to,
                           const std::string& aside) const {
  RefuseOddName(path_, from);
  RefuseOddName(path_, to);
  if (FileOperationFails(FileOperation::kRename)) throw IoError("cannot replace " + path_ + to);
  const std::wstring wide_from = handles_->Of(from);
  const std::wstring wide_to = handles_->Of(to);
  const auto move = [](const std::wstring& a, const std::wstring& b) {
    return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  if (move(wide_from, wide_to)) return false;
  std::error_code error = LastError();
  // A running program's file can be renamed but not replaced.
  if (!aside.empty() && IsBareName(aside) &&
      (error.value() == ERROR_ACCESS_DENIED || error.value() == ERROR_SHARING_VIOLATION)) {
    const std::wstring wide_aside = handles_->Of(aside);
    // Without MOVEFILE_REPLACE_EXISTING this fails if `aside` is already taken, and that error is
    // the one reported.
    if (MoveFileExW(wide_to.c_str(), wide_aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
      if (move(wide_from, wide_to)) return true;
      // Saved before the old file is moved back, since that call can change the last error and
      // hide why the replacement failed.
      error = LastError();
      // Never leave the program without its file.
      MoveFileExW(wide_aside.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH);
    } else {
      error = LastError();
    }
  }
  throw IoError("cannot replace " + path_ + to + ": " + text::ErrorMessage(error));
}

// Makes no link here; false tells the caller so. The names are still checked, and odd ones throw.
bool InsideFolder::LinkAs(const std::string& name, const std::string& copy) const {
  RefuseOddName(path_, name);
  RefuseOddName(path_, copy);
  return false;
}

// Removes a file or a link, but not a real folder. Unlike most methods here it answers an odd name
// with false, not with an exception.
bool InsideFolder::Remove(const std::string& name) const {
  if (!IsBareName(name) || FileOperationFails(FileOperation::kRemove)) return false;
  const std::wstring wide = handles_->Of(name);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) return false;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // A link to a folder is removed as a folder entry, the link alone.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wide.c_str()) != 0
                                                 : DeleteFileW(wide.c_str()) != 0;
}

bool InsideFolder::RemoveEmptyFolder(const std::string& name) const {
  if (!IsBareName(name)) return false;
  const std::wstring wide = handles_->Of(name);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // RemoveDirectoryW would also remove a link to a folder, so links have to be sorted out first.
  if (!IsRealFolder(attributes)) return false;
  // Fails on a file (ERROR_DIRECTORY) and on a folder that is not empty.
  return RemoveDirectoryW(wide.c_str()) != 0;
}

int64_t StreamLength(std::FILE* file, const std::string& name) {
  const int64_t length = _filelengthi64(_fileno(file));
  if (length < 0) throw IoError("Cannot read " + name);
  return length;
}

void SyncToDisk(std::FILE* file, const std::string& name) {
  // The order matters: fflush hands the runtime's bytes to the system, and only then can
  // FlushFileBuffers push them to the disk. The latter needs a handle with write access, so a
  // stream opened for reading fails here.
  if (FileOperationFails(FileOperation::kSync) || std::fflush(file) != 0 ||
      !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))))) {
    throw IoError("Cannot write " + name);
  }
}

bool InsideFolder::SyncFileSystem() const { return false; }

// Only hands buffered bytes to the system; it does not wait for the disk as SyncToDisk does.
void StartWriteBack(std::FILE* file) { std::fflush(file); }

// Nothing is flushed for the folder itself; the renames in Replace ask for write-through on their
// own.
void InsideFolder::Sync() const {
  if (FileOperationFails(FileOperation::kSync)) throw IoError("Cannot write " + path_);
}

void EmptyStream(std::FILE* file, const std::string& name) {
  // Bytes still buffered must go out before the cut, or they would land in the emptied file later.
  // The rewind is needed as well: with the position left at 10, the next write would start there,
  // behind ten zero bytes.
  std::fflush(file);
  if (_chsize_s(_fileno(file), 0) != 0) throw IoError("Cannot write " + name);
  std::rewind(file);
}

std::optional<FileLock> FileLock::Take(InsideFolder folder, const std::string& name) {
  // A file another taker made meanwhile is never removed: it is open
  // without delete sharing, and RemoveDirectoryW refuses a file.
  ClearName(folder, name);
  // `folder` is moved away here, so ClearName has to use it before. An empty result means that
  // another holder has the lock.
  return TakeFileOnly(std::move(folder), name);
}

std::optional<FileLock> FileLock::TakeFileOnly(InsideFolder folder, const std::string& name) {
  // A releasing holder deletes the file as it goes, and a file whose
  // delete is pending cannot be opened for a moment: asked again a few
  // times before the failure counts.
  std::FILE* file = nullptr;
  for (int tries = 1; file == nullptr; ++tries) {
    try {
      file = folder.OpenOrCreate(name);
    } catch (const IoError&) {
      // With 50 tries and a pause of 10 ms after each failure but the last, a lasting error is
      // thrown after roughly half a second.
      if (tries == 50) throw;
      Sleep(10);
    }
  }
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  OVERLAPPED at = {};
  // Locks from offset 0 over the largest possible range. A range may reach past the end of the
  // file, so an empty file can be locked too. The call does not wait for another holder.
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &at)) {
    const DWORD error = GetLastError();
    std::fclose(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    // fclose may have changed the last error, which Fail reads, so the saved code is put back
    // first.
    SetLastError(error);
    Fail("Cannot lock", folder.path() + name);
  }
  return FileLock(std::move(folder), name, file);
}

FileLock::~FileLock() {
  if (file_ == nullptr) return;
  // Closing drops the lock. A run that has the file open keeps it there
  // (the removal then fails); it is removed by the last holder.
  std::fclose(file_);
  // Must follow the fclose: our own stream was opened without delete sharing, so the file could
  // not be deleted while it was still open.
  folder_->Remove(name_);
}

}  // namespace tide::os
