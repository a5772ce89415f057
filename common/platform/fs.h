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
#include <optional>
#include <string>
#include <string_view>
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
