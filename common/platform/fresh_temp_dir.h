// A private working folder: made fresh under the system's temporary folder
// (never one that already exists, so nothing another user placed there is
// written through) and removed with its content when the object goes. Its
// name holds the process id, so that a folder left by a run that was killed
// can be told from one a running process still uses.
#ifndef TIDE_COMMON_PLATFORM_FRESH_TEMP_DIR_H_
#define TIDE_COMMON_PLATFORM_FRESH_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace tide {

class FreshTempDir {
 public:
  // Throws IoError when no folder can be made.
  explicit FreshTempDir(const std::string& prefix);
  ~FreshTempDir();
  FreshTempDir(const FreshTempDir&) = delete;
  FreshTempDir& operator=(const FreshTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Removes the folders made with `prefix` by processes that no longer
  // run (killed, or a machine that lost power), when this user owns them
  // (see os::RemoveOwnFolder). Folders of running processes, other users'
  // folders, and links at such names, stay.
  static void RemoveLeftOver(const std::string& prefix);

 private:
  std::filesystem::path path_;
};

}  // namespace tide

#endif  // TIDE_COMMON_PLATFORM_FRESH_TEMP_DIR_H_
