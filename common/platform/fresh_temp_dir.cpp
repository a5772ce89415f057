#include "common/platform/fresh_temp_dir.h"

#include <random>
#include <system_error>

#include "common/base/errors.h"

namespace tide {

namespace fs = std::filesystem;

FreshTempDir::FreshTempDir(const std::string& prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw IoError("no temporary folder: " + ec.message());
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (prefix + std::to_string(random()) + std::to_string(random()));
    // create_directory is false when anything stands there already.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw IoError("cannot create a folder in " + base.string());
}

FreshTempDir::~FreshTempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace tide
