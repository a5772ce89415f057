#include "updater/sync_pass.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/audit_list.h"
#include "common/errors.h"
#include "common/md5.h"
#include "common/os.h"
#include "common/path_mapping.h"
#include "common/text.h"

namespace tide::updater {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr bool kPathsIgnoreCase = true;
#else
constexpr bool kPathsIgnoreCase = false;
#endif

// Removes a file of ours; a folder of that name is not ours and stays.
void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(text::ToPath(path), ignored))) return;
  fs::remove(text::ToPath(path), ignored);
}

// Puts a verified part file in place of the installed one. An installed file
// keeps its permission bits (an executable stays executable).
void Install(const std::string& part, const std::string& target) {
  std::error_code ec;
  const fs::file_status old_status = fs::status(text::ToPath(target), ec);
  if (!ec && fs::is_regular_file(old_status)) {
    fs::permissions(text::ToPath(part), old_status.permissions(),
                    fs::perm_options::replace, ec);
  }
  // On Windows a running file (the updater's own) is renamed aside first.
  os::InstallFile(part, target);
}

std::string Position(size_t index, size_t count) {
  return "(" + std::to_string(index + 1) + "/" + std::to_string(count) + ")";
}

enum class LineResult { kUpdated, kFailed, kMissing };

}  // namespace

void CreateFoldersInside(const std::string& directory,
                         const std::string& install_directory, char separator) {
  if (directory.size() <= install_directory.size() ||
      directory.compare(0, install_directory.size(), install_directory) != 0) {
    return;
  }
  std::string path = install_directory;
  std::string_view rest(directory);
  rest.remove_prefix(install_directory.size());
  while (!rest.empty()) {
    const size_t end = rest.find(separator);
    const std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty()) continue;
    path.append(name);
    std::error_code ec;
    if (!fs::is_directory(text::ToPath(path), ec)) {
      fs::create_directory(text::ToPath(path), ec);
    }
    path.push_back(separator);
  }
}

SyncCounts RunSyncPass(const SyncInput& input, FtpClient& client,
                       RunView& view, UpdaterEnvironment& env,
                       int64_t& transfer_size) {
  const ProgramSlot& slot = *input.slot;
  const std::vector<std::string> published = LoadListLines(text::ToPath(input.published_list));
  const std::vector<std::string> local = LoadListLines(text::ToPath(input.local_list));
  // The local list is in listing order, not sorted: only an exact lookup
  // finds every line that is already installed.
  const std::unordered_set<std::string_view> local_lines(local.begin(), local.end());

  SyncCounts counts;
  std::string previous_remote_directory;
  const size_t count = published.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& line = published[i];
    client.Noop();
    const AuditLineFields fields = SplitAuditLine(line);
    const std::string path(fields.path);
    const std::string display_name =
        DisplayName(path, slot.install_directory, input.program_folder_name,
                    kLocalSeparator);
    if (local_lines.contains(line)) {
      view.Log(display_name + " " + Position(i, count));
      continue;
    }

    const RemoteLocation location = Get_Uri(display_name, input.remote_root,
                                            input.ftp_U_or_W, kLocalSeparator);
    const std::string failed_line = "下載 " + location.file_name + " 失敗";
    if (!IsAcceptedDestination(path, slot.install_directory, kLocalSeparator,
                               kPathsIgnoreCase)) {
      view.Log(failed_line);
      ++counts.failed_files;
      continue;
    }
    if (location.directory != previous_remote_directory) {
      client.Cwd(location.directory);
      previous_remote_directory = location.directory;
      const size_t last = path.rfind(kLocalSeparator);
      CreateFoldersInside(path.substr(0, last), slot.install_directory,
                          kLocalSeparator);
    }

    const std::string part = path + kPartSuffix;
    LineResult result = LineResult::kFailed;
    bool resume = false;
    for (int attempt = 0; attempt < input.download_try_count; ++attempt) {
      view.SetGauge(0);
      env.Sleep(kAttemptPauseMs);
      try {
        view.Log(display_name + "\t更新 " + Position(i, count));
        transfer_size = client.Size(location.file_name);
        if (transfer_size < 0) {
          view.Log("遠端 " + location.file_name + " 不存在,請聯絡管理員");
          result = LineResult::kMissing;
          break;
        }
        client.Download(location.file_name, part, /*overwrite=*/!resume,
                        /*resume=*/resume);
        if (GetFileMD5(text::ToPath(part)) == fields.digest) {
          Install(part, path);
          result = LineResult::kUpdated;
          break;
        }
        // A wrong file is fetched again from its start.
        resume = false;
      } catch (...) {
        // A broken transfer goes on where the part file ends.
        resume = true;
      }
      view.Log(failed_line);
    }
    if (result == LineResult::kUpdated) {
      ++counts.updated_files;
    } else {
      RemoveQuietly(part);
      ++counts.failed_files;
    }
  }
  return counts;
}

}  // namespace tide::updater
