/*
 * Finds the running program's path by reading the /proc/self/exe link, and throws IoError when
 * that fails.
 */
#include "common/os.h"

#include <filesystem>
#include <system_error>

#include "common/errors.h"

namespace tide::os {

std::string ExecutablePath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw IoError("Cannot find the running executable: " + ec.message());
  return path.string();
}

}  // namespace tide::os
