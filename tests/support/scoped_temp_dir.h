// The temporary folder every test uses: a fresh folder under the system's
// temporary folder, removed with everything in it when the object goes away.
// Tests build their trees inside it with Write(), or name files in it as
// text with File() for calls that take a path as text.
#ifndef TIDE_TESTS_SUPPORT_SCOPED_TEMP_DIR_H_
#define TIDE_TESTS_SUPPORT_SCOPED_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace tide::test {

class ScopedTempDir {
 public:
  // Makes the folder; throws std::runtime_error when it cannot.
  ScopedTempDir();
  // Removes the folder and its content, also sub-folders a test made
  // unreadable; links in it are removed, never followed.
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The folder as UTF-8 text, the platform's separator, then `relative` as
  // given ("/tmp/tide_test_X/" + "apps/Prog/").
  std::string File(std::string_view relative) const;

  // Writes `content` to `relative` (folders created as needed); returns its
  // path. Throws std::runtime_error when it cannot.
  std::filesystem::path Write(const std::filesystem::path& relative,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_SCOPED_TEMP_DIR_H_
