#include "updater/file_source.h"

#include <optional>
#include <vector>

#include "common/base/crypto.h"
#include "common/base/errors.h"
#include "common/release/md5.h"

namespace tide::updater {

std::string FileFailedLine(std::string_view remote_name) {
  return "下載 " + std::string(remote_name) + " 失敗";
}

bool FileMatches(std::FILE* part, const std::string& part_path, const ChangedFile& file) {
  Md5 md5_sum;
  std::optional<Sha256> sha_sum;
  if (file.sha256 != nullptr) sha_sum.emplace();
  std::vector<char> block(1 << 20);
  size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), part)) > 0) {
    md5_sum.Update(block.data(), got);
    if (sha_sum) sha_sum->Update(block.data(), got);
  }
  if (std::ferror(part)) throw IoError("Cannot read " + part_path);
  return DigestToHex(md5_sum.Final()) == file.md5 &&
         (!sha_sum || ToHex(sha_sum->Final()) == *file.sha256);
}

void RemovePartFile(const std::string& install_directory, const ChangedFile& file) {
  try {
    os::InsideFolder::Open(install_directory, file.folder, false).Remove(file.part_name);
  } catch (const IoError&) {
  }
}

}  // namespace tide::updater
