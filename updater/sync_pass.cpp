#include "updater/sync_pass.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "common/release/working_names.h"
#include "updater/whole_release.h"
#include "updater/working_files.h"

namespace tide::updater {

namespace fs = std::filesystem;

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// The separators a path field may use on this system.
constexpr std::string_view kSeparators = kLocalSeparator == '\\' ? "\\/" : "/";

// Whether the file read from `file` has the MD5 `md5` and, for a signed
// release, the SHA-256 `sha256` (lower-case hex). Throws IoError naming
// `name` when it cannot be read.
bool DigestsMatch(std::FILE* file, const std::string& name, std::string_view md5,
                  const std::string* sha256) {
  Md5 md5_sum;
  std::optional<Sha256> sha_sum;
  if (sha256 != nullptr) sha_sum.emplace();
  std::vector<char> block(1 << 20);
  size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
    md5_sum.Update(block.data(), got);
    if (sha_sum) sha_sum->Update(block.data(), got);
  }
  if (std::ferror(file)) throw IoError("Cannot read " + name);
  return DigestToHex(md5_sum.Final()) == md5 &&
         (!sha_sum || ToHex(sha_sum->Final()) == *sha256);
}

// Removes the part file a failed line left; whatever stands in the way
// now is not followed, and a failure leaves it for the next start.
void RemovePart(const std::string& install_directory, const std::string& folder,
                const std::string& part_name) {
  try {
    os::InsideFolder::Open(install_directory, folder, false).Remove(part_name);
  } catch (const IoError&) {
  }
}

std::string Position(size_t index, size_t count) {
  return "(" + std::to_string(index + 1) + "/" + std::to_string(count) + ")";
}

enum class LineResult { kUpdated, kFailed, kMissing };

// Removes a whole release's part files when the pass ends before its move.
struct StagedPartsGuard {
  const std::string& install_directory;
  const std::vector<StagedFile>& staged;
  bool armed = true;
  ~StagedPartsGuard() {
    if (armed) RemoveStagedParts(install_directory, staged);
  }
};

// The text must name a place inside the install directory, and so must the
// disk: no folder on the way may be a link (or a file).
bool IsAcceptedDestination(const std::string& path, const std::string& install_directory) {
  return IsAcceptedLocalDestination(path, install_directory) &&
         os::FoldersAreReal(install_directory,
                            std::string_view(path).substr(install_directory.size()));
}

}  // namespace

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
  // A whole release's verified files, waiting in their part files.
  std::vector<StagedFile> staged;
  std::vector<FileRecord> staged_records;
  std::string previous_remote_directory;
  const size_t count = published.size();
  // Stopped before the pass (an interruption, a failed NOOP or CWD): none of
  // the release goes in.
  StagedPartsGuard staged_guard{slot.install_directory, staged};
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
    // the disk: no folder on the way may be a link (or a file). Each attempt
    // holds to that again, reaching the folder level by level without
    // following links, so a link swapped in meanwhile is never written
    // through.
    const std::string relative = path.substr(std::min(path.size(), slot.install_directory.size()));
    const size_t cut = relative.find_last_of(kSeparators);
    const std::string folder = cut == std::string::npos ? "" : relative.substr(0, cut);
    const std::string file_name = cut == std::string::npos ? relative : relative.substr(cut + 1);
    if (!IsAcceptedLocalDestination(path, slot.install_directory) || file_name.empty() ||
        !os::FoldersAreReal(slot.install_directory, relative)) {
      view.Log(failed_line);
      ++counts.failed_files;
      if (input.record != nullptr) input.record->failed.push_back({display_name, -1});
      continue;
    }
    // A failed NOOP stops the pass here, before this line's commands (and
    // outside the guarded attempts, which would take it for their own).
    client.ReadPendingReplies();
    if (location.directory != previous_remote_directory) {
      client.Cwd(location.directory);
      previous_remote_directory = location.directory;
    }

    const std::string part_name = PartNameFor(file_name);
    LineResult result = LineResult::kFailed;
    bool part_made = false;  // the part file is one this line created
    bool resume = false;     // only ever into such a part file
    for (int attempt = 0; attempt < input.download_try_count; ++attempt) {
      view.SetGauge(0);
      env.Sleep(input.attempt_pause_ms);
      try {
        view.Log(display_name + "\t更新 " + Position(i, count));
        transfer_size = client.Size(location.file_name);
        if (transfer_size < 0) {
          view.Log("遠端 " + location.file_name + " 不存在,請聯絡管理員");
          result = LineResult::kMissing;
          break;
        }
        const os::InsideFolder target_folder =
            os::InsideFolder::Open(slot.install_directory, folder, /*create=*/true);
        const std::string part_path = target_folder.path() + part_name;
        // Whatever stood at the part file's name (a planted link) is
        // replaced, never written through.
        if (!resume) part_made = false;
        FilePtr part(resume ? target_folder.OpenExisting(part_name, "ab")
                            : target_folder.CreateFresh(part_name));
        part_made = true;
        // A server that cannot resume sends the whole file again, into the
        // emptied part file.
        view.TransferFile(display_name);
        client.Download(location.file_name, part.get(), part_path, resume, transfer_size);
        // A whole release's files wait in their part files: they must be
        // on the disk before the pass that moves them in is written down.
        if (input.whole_release) os::SyncToDisk(part.get(), part_path);
        part.reset();
        const FilePtr done(target_folder.OpenExisting(part_name, "rb"));
        if (DigestsMatch(done.get(), part_path, fields.digest,
                         input.file_sha256 ? &(*input.file_sha256)[i] : nullptr)) {
          // An installed file keeps its permission bits; a new one gets the
          // mode its content calls for.
          try {
            target_folder.GiveModeFor(done.get(), file_name);
          } catch (const IoError&) {
            // A file system without POSIX modes keeps what it gives; the
            // file itself is verified and goes in all the same.
          }
          if (input.whole_release) {
            staged.push_back({folder, file_name});
            result = LineResult::kUpdated;
            break;
          }
          const std::string aside = AsideNameFor(file_name);
          // On Windows a running file (the updater's own) is renamed aside
          // first, and noted so that the next start removes exactly it.
          if (target_folder.Replace(part_name, file_name, aside)) {
            try {
              RecordAside(slot.install_directory, folder.empty() ? aside : folder + "/" + aside);
            } catch (const IoError&) {
              // Unnoted, the copy stays: never removed by a guess.
            }
          }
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
        if (part_made) RemovePart(slot.install_directory, folder, part_name);
        throw;
      } catch (...) {
        // A broken transfer goes on where the part file ends.
        resume = part_made;
      }
      view.Log(failed_line);
    }
    if (result == LineResult::kUpdated) {
      if (input.whole_release) {
        staged_records.push_back({display_name, transfer_size});
        continue;
      }
      ++counts.updated_files;
    } else {
      if (part_made) RemovePart(slot.install_directory, folder, part_name);
      ++counts.failed_files;
    }
    if (input.record != nullptr) {
      (result == LineResult::kUpdated ? input.record->updated : input.record->failed)
          .push_back({display_name, transfer_size});
    }
  }
  client.ReadPendingReplies();
  view.TransferPlan(0, 0);  // what follows is no part of it
  staged_guard.armed = false;
  if (!input.whole_release) return counts;
  if (counts.failed_files > 0) {
    RemoveStagedParts(slot.install_directory, staged);
    view.Log(kReleaseKeptOldLine);
    return counts;
  }
  if (staged.empty()) return counts;
  view.Log(kReleaseInstallingLine);
  const JournalOutcome installed = InstallWholeRelease(slot.install_directory, staged);
  if (installed == JournalOutcome::kCompleted) {
    counts.updated_files = static_cast<int>(staged.size());
  } else {
    view.Log(installed == JournalOutcome::kStuck ? kReleaseStuckLine : kReleaseUndoneLine);
    counts.failed_files = static_cast<int>(staged.size());
  }
  if (input.record != nullptr) {
    auto& into = installed == JournalOutcome::kCompleted ? input.record->updated
                                                         : input.record->failed;
    into.insert(into.end(), staged_records.begin(), staged_records.end());
  }
  return counts;
}

void PlanSyncPass(const SyncInput& input, FtpClient& client) {
  const ProgramSlot& slot = *input.slot;
  SlotRecord& record = *input.record;
  const std::vector<std::string> published = LoadListLines(text::ToPath(input.published_list));
  const std::vector<std::string> local = LoadListLines(text::ToPath(input.local_list));
  const std::unordered_set<std::string_view> local_lines(local.begin(), local.end());
  std::string previous_remote_directory;
  for (const std::string& line : published) {
    if (local_lines.contains(line)) continue;
    const std::string path(SplitAuditLine(line).path);
    const std::string display_name =
        DisplayName(path, slot.install_directory, input.program_folder_name,
                    kLocalSeparator);
    if (!IsAcceptedDestination(path, slot.install_directory)) {
      record.refused.push_back({display_name, -1});
      continue;
    }
    const RemoteLocation location = Get_Uri(display_name, input.remote_root,
                                            input.ftp_U_or_W, kLocalSeparator);
    if (location.directory != previous_remote_directory) {
      client.Cwd(location.directory);
      previous_remote_directory = location.directory;
    }
    const int64_t size = client.Size(location.file_name);
    (size < 0 ? record.failed : record.pending).push_back({display_name, size});
  }
}

}  // namespace tide::updater
