// What the updater does with its own working files in an install folder
// (their names are in common/release/working_names.h): the lock that keeps
// one run per install folder, the record of the aside copies a Windows
// install made, and the clean-up of what an interrupted run left. Every
// file is reached from the install folder's handle without following links.
// Called from the update run's thread.
#ifndef TIDE_UPDATER_WORKING_FILES_H_
#define TIDE_UPDATER_WORKING_FILES_H_

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/platform/fs.h"
#include "common/release/working_names.h"

namespace tide::updater {

// The bytes of an open file, from where it stands to its end.
std::string ReadOpenFile(std::FILE* file);

// The install folder is there, but its lock cannot be taken (a folder that
// is not empty stands at the lock's name, the lock file cannot be made).
class LockRefused : public tide::IoError {
 public:
  using tide::IoError::IoError;
};

// Takes the lock of `install_directory` (kLockName in it, made when
// missing and removed when the lock goes), or gives nothing when another run
// holds it. The lock goes with the returned object, and with the process
// however it ends. Whatever else stands at the lock's name is removed first
// (see os::FileLock::Take). Throws IoError when the folder cannot be opened
// (a missing folder), LockRefused when the lock cannot be taken in it.
std::optional<os::FileLock> LockInstallFolder(const std::string& install_directory);

// Notes an aside copy made in `install_directory`: `relative` is its path
// below it ("/" between names). Throws IoError when it cannot be noted.
void RecordAside(const std::string& install_directory, const std::string& relative);

// Removes the aside copies the record names (only working names, reached
// without following links) and the record itself, keeping in it those that
// cannot go yet (a program still runs them). Then removes the part files an
// interrupted run left in the install folder and every real folder below it
// (only names IsPartName accepts; links are not followed), except a folder
// that is one of `other_installs` (another slot's install folder, nested in
// this one: its working files are its own slot's) and all below it.
// Failures leave the files for a later start. Returns how many files were
// removed.
int RemoveStaleWorkingFiles(const std::string& install_directory,
                            const std::vector<std::string>& other_installs = {});

// Calls `visit` with `root` and every real folder below it (links not
// followed, at most 64 levels deep), each with its path below `root` ("/"
// between names, "" for the root itself), leaving out a folder that is one
// of `other_installs` (as RemoveStaleWorkingFiles does) and all below it.
using FolderVisit = std::function<void(const os::InsideFolder&, const std::string&)>;
void WalkInstallFolder(const os::InsideFolder& root, const std::vector<std::string>& other_installs,
                       const FolderVisit& visit);

// The paths the record of aside copies in `root` names (empty when there is
// none, or it cannot be read).
std::set<std::string> RecordedAsides(const os::InsideFolder& root);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_WORKING_FILES_H_
