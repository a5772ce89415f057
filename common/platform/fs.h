// File-system services that keep the updater's writes inside a program's
// folder, whatever links, odd names or modes stand on the disk, and list the
// files a publisher window offers. One source file per platform implements
// them (fs_posix.cpp, fs_win32.cpp). Every function refuses a path holding a
// NUL byte instead of passing a cut name to the OS. Safe to call from any
// thread.
#ifndef TIDE_COMMON_PLATFORM_FS_H_
#define TIDE_COMMON_PLATFORM_FS_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tide::os {

// Makes `path` a new, empty regular file that this call created: whatever
// stands at that name and is not a folder (a file, a link, dangling or not)
// is removed first, then the file is created exclusively, never through a
// link. Later opens of `path` therefore write into this file and nowhere
// else. Throws IoError naming the path when a folder stands there or the
// name cannot be removed or created.
void CreateFreshFile(const std::string& path);

// True when every folder that `relative` names below `base`, as far as it
// exists, is a real folder: neither a link (to a folder or anywhere else) nor
// a file. `relative` is a path below `base` whose last component is the file
// itself, which is not examined; components are separated by the platform's
// separators; `base` itself may be reached through links. Missing folders
// are fine (they are created later, inside `base`). False as well for a ".."
// component, a NUL byte, or a level that cannot be examined.
bool FoldersAreReal(const std::string& base, std::string_view relative);

// A folder at or below a base folder, reached one level at a time from the
// base's handle and never through a link: once open, whatever is swapped
// in on the way (a link for a folder) cannot redirect what goes through it.
// Every file it opens, creates, renames or removes is a bare name directly
// in it; a name holding a separator or NUL, or "." or "..", is refused.
// POSIX holds one descriptor (openat and renameat relative to it); Windows
// holds a handle to each folder on the way that refuses reparse points and
// lets nobody rename or delete the folder meanwhile, and checks the final
// path of each file it opens. Throws IoError naming the path for every
// failure. Not shared between threads.
class InsideFolder {
 public:
  enum class Kind { kMissing, kFile, kFolder, kOther };  // kOther: links too

  // Opens `base` (its own path may pass through links), then each folder
  // that `relative` names below it (separated by the platform's separators;
  // empty and "." levels skipped), making a missing one when `create` is
  // set. Throws when a level is a link, a file, "..", or cannot be opened
  // or made.
  static InsideFolder Open(const std::string& base, std::string_view relative, bool create);
  InsideFolder(InsideFolder&& other) noexcept;
  InsideFolder& operator=(InsideFolder&& other) noexcept;
  ~InsideFolder();

  // The folder's path with a separator at the end, for messages.
  const std::string& path() const { return path_; }

  // The sub-folder `name`, a real folder (no link).
  InsideFolder Sub(const std::string& name) const;
  // What stands at `name`, not following a link.
  Kind KindOf(const std::string& name) const;
  // The names in the folder with their kinds (no "." or ".."); empty when
  // it cannot be listed.
  std::vector<std::pair<std::string, Kind>> Entries() const;

  // As CreateFreshFile, for `name` in this folder; returns the new file
  // open for writing (stdio buffer off). The caller closes it.
  std::FILE* CreateFresh(const std::string& name) const;
  // Opens the existing regular file `name` for appending or for reading
  // ("ab" or "rb"); a link at the name is refused. The caller closes it.
  std::FILE* OpenExisting(const std::string& name, const char* mode) const;
  // Creates `name` when missing and opens it for reading and writing
  // without truncating it; a link at the name is refused. The caller
  // closes it.
  std::FILE* OpenOrCreate(const std::string& name) const;

  // Gives the open file `file` (which stands at `from` in this folder) the
  // mode a replacement of `to` takes: the permission bits of the regular
  // file at `to`, else the mode SetModeForNewFile gives. Nothing on Windows.
  void GiveModeFor(std::FILE* file, const std::string& to) const;
  // Puts the file `from` in place of `to`, replacing a file or link there
  // (never following it); on failure `to` is as it was. On Windows a file
  // that cannot be replaced because a program still runs it (the updater's
  // own executable above all) is first renamed to `aside` (which must be
  // free), and put back should `from` not take its place; returns whether
  // it was moved aside.
  bool Replace(const std::string& from, const std::string& to, const std::string& aside) const;
  // Gives the file `name` the second name `copy` (a hard link; a link at
  // `name` is linked as itself), so that `name` can be replaced while its
  // old bytes stay reachable, and never stands empty. False, changing
  // nothing, where the platform or the file system has no hard links
  // (Windows keeps a running program's file replaceable only by renaming
  // it); throws IoError when `copy` cannot be made for another reason.
  bool LinkAs(const std::string& name, const std::string& copy) const;
  // Removes the file or link `name`; false when it is missing, is a folder,
  // or cannot be removed (a running program's file on Windows).
  bool Remove(const std::string& name) const;
  // Removes the empty real folder `name` (never a link's target); false when
  // it is missing, not a folder, not empty, or cannot be removed.
  bool RemoveEmptyFolder(const std::string& name) const;
  // Makes the folder's names (renames, new and removed files) survive a
  // power loss. Nothing on Windows, whose moves are written through.
  void Sync() const;
  // Writes through to the disk, in one call, every file written on the file
  // system this folder is on (Linux: syncfs). False where the platform has
  // no such call (Windows): each file is then synced alone (SyncFile).
  bool SyncFileSystem() const;
  // Writes the regular file `name` in this folder through to the disk.
  void SyncFile(const std::string& name) const;

 private:
  friend class FileLock;
  InsideFolder() = default;
  struct Handles;
  std::string path_;
  Handles* handles_ = nullptr;
};

// The file operations a test can make fail, to see what a run leaves when
// the disk refuses one from some point on.
enum class FileOperation { kRename, kRemove, kCreate, kSync };
// For tests: `fails` is asked before each rename (Replace), removal
// (Remove), creation (CreateFresh, OpenOrCreate) and sync (Sync,
// SyncToDisk); when it answers true, the operation fails as the OS's would
// (IoError; false from Remove), changing nothing. Empty: none fails. Set it
// while no other thread works on files.
void SetFileFaults(std::function<bool(FileOperation)> fails);
// True when the test's `fails` refuses `operation` (the implementations ask).
bool FileOperationFails(FileOperation operation);

// The length of the open file, and emptying it (its position goes to 0).
// Throw IoError naming `name` on failure.
int64_t StreamLength(std::FILE* file, const std::string& name);
void EmptyStream(std::FILE* file, const std::string& name);
// Writes the open file's buffered and cached bytes through to the disk.
void SyncToDisk(std::FILE* file, const std::string& name);
// Starts writing the open file's bytes to the disk without waiting for it
// (Linux: sync_file_range), so that a later sync of many files at once
// finds most of them written. Nothing elsewhere; never fails.
void StartWriteBack(std::FILE* file);

// An exclusive OS lock on an open file (flock on POSIX, LockFileEx on
// Windows) named in a folder; the OS drops it when the holder ends in any
// way, so a killed run never leaves it held.
class FileLock {
 public:
  // Takes the lock of the file `name` in `folder` (made when missing, never
  // through a link), or gives nothing when another open file holds it. A
  // lock taken on a file that its releasing holder removed meanwhile is let
  // go and asked for again on the file now at the name. Whatever else
  // stands at the name (a link, a FIFO, a socket, an empty folder) is
  // removed as itself first, so that nothing planted there switches the
  // lock off; on POSIX the folder itself is locked as well, so that two
  // takers never clear the name at once. Throws IoError when the name
  // cannot be cleared, the file opened or the lock asked for.
  static std::optional<FileLock> Take(InsideFolder folder, const std::string& name);
  // The same without the folder's own lock (for a second lock in a folder
  // that this process may hold locked already) and so without clearing the
  // name: whatever is not a regular file there throws IoError.
  static std::optional<FileLock> TakeFileOnly(InsideFolder folder, const std::string& name);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  // Removes the file (unless, on Windows, another run has it open: it then
  // stays for that run) and releases the lock.
  ~FileLock();

 private:
  FileLock(InsideFolder folder, std::string name, std::FILE* file);
  // Removes what stands at `name` unless it is a regular file or missing.
  static void ClearName(const InsideFolder& folder, const std::string& name);
  std::optional<InsideFolder> folder_;
  std::string name_;
  std::FILE* file_ = nullptr;
};

// The identity of a file: equal identities name the same file, whatever path
// reached it. Device and inode on POSIX; volume serial and file index on
// Windows.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file `path` names, links followed; empty when nothing
// can be reached there.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Gives a file that arrives new the mode a user expects of it: executable
// (0755) when its content starts with an ELF header or "#!", else 0644, the
// process's umask applied. Nothing to do on Windows. Throws IoError naming
// the path when the file cannot be read or its mode set.
void SetModeForNewFile(const std::string& path);

// Opens `path` as a stream for transfers in large blocks (stdio's own buffer
// is off: it would only add a copy). `mode` is "rb" (read), "wb" (write,
// truncated) or "ab" (write, appended); a file to write is created when
// missing. On POSIX a write never goes through a link standing at the name;
// on Windows others may go on reading and writing the file meanwhile.
// Returns null with errno set when the file cannot be opened.
std::FILE* OpenFileStream(const std::filesystem::path& path, const char* mode);

// The names of the files directly in `folder` (which ends with a separator)
// that the operator sees, in the order the file system returns them: no
// folders; on POSIX no name starting with '.' and nothing but regular files,
// links to them included; on Windows nothing with the hidden or the system
// attribute. Empty when the folder cannot be read; a listing that breaks
// off keeps the names read so far.
std::vector<std::string> VisibleFilesIn(const std::string& folder);

// Whether anything (a link too, dangling or not) stands at `path`.
bool NameExists(const std::filesystem::path& path);
// Whether `path` is a folder (links followed).
bool IsFolder(const std::filesystem::path& path);

// The path by which the file system reaches `path` (UTF-8) as it is named,
// however long: on Windows the absolute "\\?\" form, so that a name with a
// trailing dot or space, or one like "con.txt" or "NUL", names the file and
// not what a plain Win32 path makes of it, and a path may pass MAX_PATH
// (".." and "." levels are resolved first). The path itself on POSIX.
std::filesystem::path LongPath(const std::string& path);
// A path for messages: without the "\\?\" of LongPath.
std::string ShownPath(const std::filesystem::path& path);

// Removes the folder `name` in `base` with all it holds, when it is a real
// folder (not a link) that this user owns: a left-over of this user's own
// runs, never another user's. On POSIX the owner is checked on the open
// folder, and its content is removed through that open folder, never
// following a link, so a name swapped after the check redirects nothing.
// On Windows, whose temporary folder is the user's own, a folder that is
// not a reparse point is removed. False when nothing was removed.
bool RemoveOwnFolder(const std::filesystem::path& base, const std::string& name);

// One entry of a folder, as a walk that never looks through a link to a
// folder takes it (see LinkAt): a folder to walk, a file to read (a link
// to a file included; `listed_regular` when the listing saw a regular file
// there, not a link), or neither (a link to a folder, to nothing, or in a
// loop).
struct FolderEntry {
  enum class Type { kFolder, kFile, kNeither };
  std::string name;
  std::filesystem::path path;  // the folder's path and the name
  Type type = Type::kNeither;
  bool listed_regular = false;
};
// The entries of `folder` (a path from LongPath, or below one) in the
// order the file system returns them. False, with `why`, when the folder
// cannot be listed or its listing broke off (the entries read so far stay).
bool ListFolder(const std::filesystem::path& folder, std::vector<FolderEntry>& entries,
                std::string& why);

// What the entry a folder listing met is, as a walk that never looks
// through a link to a folder needs to know: not a link; a link to a file
// (listed with the file's content); or a link to a folder, to nothing, or
// in a loop (neither walked nor listed). A link is a symbolic link on
// POSIX; on Windows a reparse point that stands for another name (symbolic
// link, junction, mount point), not one that only keeps a file's content
// elsewhere (a cloud placeholder, a deduplicated file).
enum class LinkKind { kNotALink, kToFile, kToFolderOrNothing };
LinkKind LinkAt(const std::filesystem::directory_entry& entry);

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_FS_H_
