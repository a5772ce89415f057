#include "tests/support/scoped_temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "tests/support/file_bytes.h"

#ifdef _WIN32
#include "common/base/text.h"
#include "common/platform/fs.h"
#endif

namespace tide::test {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, made only if nobody holds it yet.
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("tide_test_" + std::to_string(random()));
    std::error_code ec;
    // An existing name gives false without an error, so a folder made by somebody else is not
    // adopted and the loop draws again.
    if (fs::create_directory(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("no fresh temporary folder could be made");
#else
  std::string pattern = (fs::temp_directory_path() / "tide_test_XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
#endif
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
#ifdef _WIN32
  // Through long paths: a name with a trailing dot or a device name is
  // what a plain path cannot remove, and the C library's walk gets stuck
  // on it.
  os::RemoveOwnFolder(path_.parent_path(), text::FromPath(path_.filename()));
#endif
  // Folders a test made unreadable must be opened again to be removed.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string ScopedTempDir::File(std::string_view relative) const {
#ifdef _WIN32
  constexpr char kSeparator = '\\';
#else
  constexpr char kSeparator = '/';
#endif
  const std::u8string folder = path_.u8string();
  std::string file(folder.begin(), folder.end());
  file += kSeparator;
  file += relative;
  return file;
}

fs::path ScopedTempDir::Write(const fs::path& relative, std::string_view content) const {
  const fs::path file = path_ / relative;
  WriteFileBytes(file, content);
  return file;
}

}  // namespace tide::test
