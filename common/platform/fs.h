// File-system services that keep the updater's writes inside a program's
// folder, whatever links, odd names or modes stand on the disk. One source
// file per platform implements them (fs_posix.cpp, fs_win32.cpp). Every function
// refuses a path holding a NUL byte instead of passing a cut name to the OS.
// Safe to call from any thread.
#ifndef TIDE_COMMON_PLATFORM_FS_H_
#define TIDE_COMMON_PLATFORM_FS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_FS_H_
