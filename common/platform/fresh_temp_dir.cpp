#include "common/platform/fresh_temp_dir.h"

#include <random>
#include <set>
#include <system_error>

#include "common/base/errors.h"
#include "common/platform/fs.h"
#include "common/platform/os.h"

namespace tide {

namespace fs = std::filesystem;

FreshTempDir::FreshTempDir(const std::string& prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw IoError("no temporary folder: " + ec.message());
  std::random_device random;
  // A name already taken and a real error both lead to another random name, until 100 tries are
  // used up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (prefix + std::to_string(os::CurrentProcessId()) + "-" +
                std::to_string(random()) + std::to_string(random()));
    // create_directory is false when anything stands there already.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw IoError("cannot create a folder in " + base.string());
}

void FreshTempDir::RemoveLeftOver(const std::string& prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  std::set<long> running;
  for (const os::ProcessInfo& process : os::ListProcesses()) running.insert(process.pid);
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // prefix, the maker's process id, "-", its random part.
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size()) continue;
    long pid = 0;
    bool digits = true;
    for (size_t i = prefix.size(); i < dash; ++i) {
      if (name[i] < '0' || name[i] > '9' || pid > 100000000) digits = false;
      if (digits) pid = pid * 10 + (name[i] - '0');
    }
    if (!digits || running.contains(pid)) continue;
    // Only this user's own folder, never through a link: another user's
    // folder of that name (a number that is no process here) stays.
    os::RemoveOwnFolder(base, name);
  }
}

FreshTempDir::~FreshTempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace tide
