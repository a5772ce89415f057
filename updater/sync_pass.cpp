#include "updater/sync_pass.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/release/audit_list.h"
#include "common/base/crypto.h"
#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/platform/fs.h"
#include "common/release/md5.h"
#include "common/platform/os.h"
#include "common/release/path_mapping.h"
#include "common/base/text.h"

namespace tide::updater {

namespace fs = std::filesystem;

namespace {

// Removes a file of ours; a folder of that name is not ours and stays.
void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(text::ToPath(path), ignored))) return;
  fs::remove(text::ToPath(path), ignored);
}

// Puts a verified part file in place of the installed one. An installed file
// keeps its permission bits (an executable stays executable); a file that
// arrives new (or replaces a link, which rename replaces, never follows)
// gets the mode its content calls for.
void Install(const std::string& part, const std::string& target) {
  std::error_code ec;
  const fs::file_status old_status = fs::symlink_status(text::ToPath(target), ec);
  if (!ec && fs::is_regular_file(old_status)) {
    fs::permissions(text::ToPath(part), old_status.permissions(),
                    fs::perm_options::replace, ec);
  } else {
    try {
      os::SetModeForNewFile(part);
    } catch (const IoError&) {
      // A file system without POSIX modes keeps what it gives; the file
      // itself is verified and goes in all the same.
    }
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

  // The files to fetch, for a front end that shows the whole pass. Sizes
  // are asked file by file as the downloads come, so the bytes are unknown.
  int changed = 0;
  for (const std::string& line : published) changed += local_lines.contains(line) ? 0 : 1;
  view.TransferPlan(changed, -1);

  SyncCounts counts;
  std::string previous_remote_directory;
  const size_t count = published.size();
  for (size_t i = 0; i < count; ++i) {
    if (input.running_counts) *input.running_counts = counts;
    ThrowIfInterrupted();
    const std::string& line = published[i];
    // Its reply is read when a command needs its own answer: a far server
    // then costs no round trip per line.
    client.QueueNoop();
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
    // The text must name a place inside the install directory, and so must
    // the disk: no folder on the way may be a link (or a file).
    if (!IsAcceptedLocalDestination(path, slot.install_directory) ||
        !os::FoldersAreReal(slot.install_directory,
                            std::string_view(path).substr(slot.install_directory.size()))) {
      view.Log(failed_line);
      ++counts.failed_files;
      continue;
    }
    // A failed NOOP stops the pass here, before this line's commands (and
    // outside the guarded attempts, which would take it for their own).
    client.ReadPendingReplies();
    if (location.directory != previous_remote_directory) {
      client.Cwd(location.directory);
      previous_remote_directory = location.directory;
      const size_t last = path.rfind(kLocalSeparator);
      CreateFoldersInside(path.substr(0, last), slot.install_directory,
                          kLocalSeparator);
    }

    const std::string part = path + kPartSuffix;
    LineResult result = LineResult::kFailed;
    bool part_made = false;  // the part file is one this line created
    bool resume = false;     // only ever into such a part file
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
        // Whatever stood at the part file's name (a planted link) is
        // replaced, never written through.
        if (!resume) {
          part_made = false;
          os::CreateFreshFile(part);
          part_made = true;
        }
        // A server that cannot resume sends the whole file again, into the
        // emptied part file.
        view.TransferFile(display_name);
        client.Download(location.file_name, part, /*overwrite=*/true,
                        /*resume=*/resume, transfer_size);
        if (GetFileMD5(text::ToPath(part)) == fields.digest &&
            (input.file_sha256 == nullptr ||
             ToHex(Sha256OfFile(text::ToPath(part))) == (*input.file_sha256)[i])) {
          Install(part, path);
          result = LineResult::kUpdated;
          break;
        }
        // A wrong file is fetched again from its start.
        resume = false;
      } catch (const IoError&) {
        // The part file could not be made or written: start afresh.
        resume = false;
      } catch (const Interrupted&) {
        // The run stops: nothing half-fetched stays beside the program.
        RemoveQuietly(part);
        throw;
      } catch (...) {
        // A broken transfer goes on where the part file ends.
        resume = part_made;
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
  client.ReadPendingReplies();
  view.TransferPlan(0, 0);  // what follows is no part of it
  return counts;
}

}  // namespace tide::updater
