#include "updater/sync_pass.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/release/audit_list.h"
#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/platform/fs.h"
#include "common/release/path_mapping.h"
#include "common/base/text.h"
#include "common/release/working_names.h"
#include "common/release/release_signature.h"
#include "updater/delta_source.h"
#include "updater/download_source.h"
#include "updater/list_lines.h"
#include "updater/whole_release.h"
#include "updater/working_files.h"

namespace tide::updater {

namespace {

// The separators a path field may use on this system.
constexpr std::string_view kSeparators = kLocalSeparator == '\\' ? "\\/" : "/";

std::string Position(size_t index, size_t count) {
  return "(" + std::to_string(index + 1) + "/" + std::to_string(count) + ")";
}

// The two lists of a pass: the published lines in order, and a lookup of
// the installed ones (which keeps no text of theirs).
class PassLists {
 public:
  explicit PassLists(const SyncInput& input)
      : local_lines_(KeysOf(input.local_list)), published_(input.published_list) {}
  PassLists(const PassLists&) = delete;
  PassLists& operator=(const PassLists&) = delete;

  const ListLines& published() const { return published_; }
  // Whether `line` stands, byte for byte, in the local list. The local list
  // is in listing order, not sorted: only an exact lookup finds every line
  // that is already installed.
  bool Installed(std::string_view line) const { return local_lines_.Contains(line); }
  // Of the contents `bases` that a patch could start from, the one the
  // local list gives `path`; empty when it gives none of them. The local
  // list is held only as line keys, so each base is asked as a whole line.
  std::string InstalledBase(std::string_view path, const std::vector<std::string>& bases) const {
    for (const std::string& base : bases) {
      if (Installed(std::string(path) + '\t' + base)) return base;
    }
    return {};
  }
  int ChangedCount() const {
    int changed = 0;
    for (size_t i = 0; i < published_.size(); ++i) changed += Installed(published_[i]) ? 0 : 1;
    return changed;
  }

 private:
  static LineKeys KeysOf(const std::string& list) {
    const ListLines lines(list);
    LineKeys keys;
    keys.Reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) keys.Add(lines[i]);
    keys.Seal();
    return keys;
  }

  const LineKeys local_lines_;  // made first: the local text is gone by then
  const ListLines published_;
};

// The text must name a place inside the install directory, and so must the
// disk: no folder on the way may be a link (or a file).
bool IsAcceptedDestination(const std::string& path, const std::string& install_directory) {
  return IsAcceptedLocalDestination(path, install_directory) &&
         os::FoldersAreReal(install_directory,
                            std::string_view(path).substr(install_directory.size()));
}

// Where a changed line's path field puts its file below the install folder,
// or nothing when the line is refused: the text must name a file inside the
// install directory, and the disk must agree (no folder on the way may be a
// link, or a file). Each try of a source holds to that again, reaching the
// folder level by level without following links, so a link swapped in
// meanwhile is never written through.
std::optional<ChangedFile> PlaceOf(const std::string& path,
                                   const std::string& install_directory) {
  const std::string relative = path.substr(std::min(path.size(), install_directory.size()));
  const size_t cut = relative.find_last_of(kSeparators);
  ChangedFile file;
  file.folder = cut == std::string::npos ? "" : relative.substr(0, cut);
  file.file_name = cut == std::string::npos ? relative : relative.substr(cut + 1);
  if (!IsAcceptedLocalDestination(path, install_directory) || file.file_name.empty() ||
      !os::FoldersAreReal(install_directory, relative)) {
    return std::nullopt;
  }
  file.part_name = PartNameFor(file.file_name);
  return file;
}

// A file's mode, before it goes in: an installed file keeps its permission
// bits; a new one gets the mode its content calls for.
void GiveMode(const ChangedFile& file, const os::InsideFolder& folder, std::FILE* verified) {
  try {
    folder.GiveModeFor(verified, file.file_name);
  } catch (const IoError&) {
    // A file system without POSIX modes keeps what it gives; the file
    // itself is verified and goes in all the same.
  }
}

// A verified file replaces the installed one at once, by rename.
class InstallInPlace final : public PartFileInstaller {
 public:
  explicit InstallInPlace(const std::string& install_directory)
      : install_directory_(install_directory) {}

  void Install(const ChangedFile& file, const os::InsideFolder& folder,
               std::FILE* verified) override {
    GiveMode(file, folder, verified);
    const std::string aside = AsideNameFor(file.file_name);
    // On Windows a running file (the updater's own) is renamed aside first,
    // and noted so that the next start removes exactly it.
    if (!folder.Replace(file.part_name, file.file_name, aside)) return;
    try {
      RecordAside(install_directory_, file.folder.empty() ? aside : file.folder + "/" + aside);
    } catch (const IoError&) {
      // Unnoted, the copy stays: never removed by a guess.
    }
  }

 private:
  const std::string& install_directory_;
};

// A whole release's verified files wait in their part files for the move
// pass. Those still waiting when the pass stops before it (an interruption,
// a failed NOOP or CWD) are removed with the installer: none of the release
// goes in.
class StageForRelease final : public PartFileInstaller {
 public:
  explicit StageForRelease(const std::string& install_directory)
      : install_directory_(install_directory) {}
  StageForRelease(const StageForRelease&) = delete;
  StageForRelease& operator=(const StageForRelease&) = delete;
  ~StageForRelease() override { RemoveStagedParts(install_directory_, staged_); }

  void Install(const ChangedFile& file, const os::InsideFolder& folder,
               std::FILE* verified) override {
    GiveMode(file, folder, verified);
    staged_.push_back({file.folder, file.file_name});
  }
  // The files staged so far, which are then the caller's.
  std::vector<StagedFile> Take() { return std::exchange(staged_, {}); }

 private:
  const std::string& install_directory_;
  std::vector<StagedFile> staged_;
};

// The lines of one pass, each decided and, when changed, brought by the
// source.
class LinePass {
 public:
  LinePass(const SyncInput& input, const PassLists& lists, FtpClient& client, RunView& view,
           FileSource& source, PartFileInstaller& installer)
      : input_(input), slot_(*input.slot), lists_(lists), client_(client), view_(view),
        source_(source), installer_(installer) {}

  // The changed line at `index` as a job, or nothing when it is refused.
  std::optional<TransferJob> ChangedJob(size_t index) const;
  // Helpers fetch `jobs` (every changed line not refused, in order) ahead.
  void UseHelpers(TransferHelpers* helpers, const std::vector<TransferJob>* jobs) {
    helpers_ = helpers;
    jobs_ = jobs;
  }
  void TakeLine(size_t index);
  // Tells the view why helpers could not connect.
  void ReportHelperFailures();
  const SyncCounts& counts() const { return counts_; }
  // A whole release's files staged so far, as its record names them.
  const std::vector<FileRecord>& staged_records() const { return staged_records_; }

 private:
  bool Collected(const std::string& display_name);
  void Refuse(const std::string& display_name, const std::string& remote_name);
  void EnterRemoteDirectory(const std::string& directory);
  void Tally(const std::string& display_name, const Brought& brought);

  const SyncInput& input_;
  const ProgramSlot& slot_;
  const PassLists& lists_;
  FtpClient& client_;
  RunView& view_;
  FileSource& source_;
  PartFileInstaller& installer_;
  SyncCounts counts_;
  std::vector<FileRecord> staged_records_;
  std::string previous_remote_directory_;
  TransferHelpers* helpers_ = nullptr;
  const std::vector<TransferJob>* jobs_ = nullptr;
  size_t next_job_ = 0;  // in jobs_
};

std::optional<TransferJob> LinePass::ChangedJob(size_t index) const {
  const std::string_view line = lists_.published()[index];
  const AuditLineFields fields = SplitAuditLine(line);
  const std::string path(fields.path);
  const std::string display_name =
      DisplayName(path, slot_.install_directory, input_.program_folder_name, kLocalSeparator);
  std::optional<ChangedFile> file = PlaceOf(path, slot_.install_directory);
  if (!file) return std::nullopt;
  const RemoteLocation location =
      Get_Uri(display_name, input_.remote_root, input_.ftp_U_or_W, kLocalSeparator);
  file->display_name = display_name;
  file->position = Position(index, lists_.published().size());
  file->remote_name = location.file_name;
  file->md5 = std::string(fields.digest);
  file->installed_md5 = lists_.InstalledBase(fields.path, source_.PatchBases(file->md5));
  if (input_.file_sha256 != nullptr) file->sha256 = &(*input_.file_sha256)[index];
  file->staged = input_.whole_release;
  return TransferJob{index, std::move(*file), location.directory};
}

void LinePass::ReportHelperFailures() {
  if (helpers_ == nullptr) return;
  for (const std::string& reason : helpers_->TakeConnectFailures()) {
    view_.ConnectFailed(input_.helper_login.server,
                        reason + " (an extra transfer connection; the files go over the others)");
  }
}

// The published line at `index`: unchanged (logged with its position),
// refused, or changed and brought by the source (or collected from the
// helper that brought it).
void LinePass::TakeLine(size_t index) {
  const std::string_view line = lists_.published()[index];
  // Its reply is read when a command needs its own answer: a far server
  // then costs no round trip per line.
  client_.QueueNoop();
  if (lists_.Installed(line)) {
    const std::string path(SplitAuditLine(line).path);
    view_.Log(DisplayName(path, slot_.install_directory, input_.program_folder_name,
                          kLocalSeparator) +
              " " + Position(index, lists_.published().size()));
    return;
  }
  const bool planned = jobs_ != nullptr && next_job_ < jobs_->size() &&
                       (*jobs_)[next_job_].line == index;
  std::optional<TransferJob> job;
  if (jobs_ == nullptr) {
    job = ChangedJob(index);
  } else if (planned) {
    job = (*jobs_)[next_job_];
  }
  if (!job) {
    const std::string path(SplitAuditLine(line).path);
    const std::string display_name =
        DisplayName(path, slot_.install_directory, input_.program_folder_name, kLocalSeparator);
    Refuse(display_name,
           Get_Uri(display_name, input_.remote_root, input_.ftp_U_or_W, kLocalSeparator)
               .file_name);
    return;
  }
  if (planned && Collected(job->file.display_name)) return;
  EnterRemoteDirectory(job->remote_directory);
  source_.Prepare(job->file);
  // A failed NOOP or CWD stops the pass here, before this line's transfer
  // (and outside the source's tries, which would take it for their own).
  client_.ReadPendingReplies();
  Tally(job->file.display_name, source_.Bring(job->file, installer_));
}

// The next job, when a helper brought it: tallied, and true.
bool LinePass::Collected(const std::string& display_name) {
  const std::optional<Brought> fetched = helpers_->Collect(next_job_++, view_, input_.add_bytes);
  ReportHelperFailures();
  if (fetched) Tally(display_name, *fetched);
  return fetched.has_value();
}

// A path field that is no accepted destination: nothing is fetched for it.
void LinePass::Refuse(const std::string& display_name, const std::string& remote_name) {
  view_.Log(FileFailedLine(remote_name));
  ++counts_.failed_files;
  if (input_.record != nullptr) input_.record->failed.push_back({display_name, -1});
}

// Consecutive lines in one remote directory cost one CWD.
void LinePass::EnterRemoteDirectory(const std::string& directory) {
  if (directory == previous_remote_directory_) return;
  client_.QueueCwd(directory);
  previous_remote_directory_ = directory;
}

void LinePass::Tally(const std::string& display_name, const Brought& brought) {
  FileRecord record{display_name, brought.size, "", -1};
  if (brought.installed) {
    record.way = brought.way;
    record.bytes = brought.bytes;
    view_.FileArrived(display_name, brought.way, brought.bytes);
  }
  // A whole release's file counts once the move pass has put it in.
  if (brought.installed && input_.whole_release) {
    staged_records_.push_back(record);
    return;
  }
  ++(brought.installed ? counts_.updated_files : counts_.failed_files);
  if (input_.record != nullptr) {
    (brought.installed ? input_.record->updated : input_.record->failed).push_back(record);
  }
}

// Every changed line that is not refused, in order, for helpers to fetch.
std::vector<TransferJob> PlannedJobs(const PassLists& lists, const LinePass& pass) {
  std::vector<TransferJob> jobs;
  for (size_t i = 0; i < lists.published().size(); ++i) {
    if (lists.Installed(lists.published()[i])) continue;
    if (std::optional<TransferJob> job = pass.ChangedJob(i)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

// Goes through the published lines in order. Before the first, the view
// learns how many files are to be fetched; sizes are asked file by file as
// the downloads come, so the bytes are unknown.
SyncCounts GoThroughLines(const SyncInput& input, const PassLists& lists, FtpClient& client,
                          RunView& view, FileSource& source, PartFileInstaller& installer,
                          const SourceMaker* helper_sources,
                          std::vector<FileRecord>* staged_records) {
  view.TransferPlan(lists.ChangedCount(), -1);
  LinePass pass(input, lists, client, view, source, installer);
  const std::vector<TransferJob> jobs =
      input.transfers > 1 && helper_sources != nullptr ? PlannedJobs(lists, pass)
                                                       : std::vector<TransferJob>{};
  std::optional<TransferHelpers> helpers;
  if (jobs.size() > 1) {
    const int extra = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(input.transfers - 1), jobs.size() - 1));
    helpers.emplace(extra, input.helper_login, jobs, *helper_sources, installer);
    pass.UseHelpers(&*helpers, &jobs);
  }
  for (size_t i = 0; i < lists.published().size(); ++i) {
    if (input.running_counts) *input.running_counts = pass.counts();
    ThrowIfInterrupted();
    pass.TakeLine(i);
  }
  client.ReadPendingReplies();
  if (helpers) helpers->Finish();
  pass.ReportHelperFailures();
  view.TransferPlan(0, 0);  // what follows is no part of it
  if (staged_records != nullptr) *staged_records = pass.staged_records();
  return pass.counts();
}

// The end of a whole release's pass: every staged file moved in at once
// when every changed file verified, else none, and the counts and records
// made to say so.
SyncCounts InstallRelease(const SyncInput& input, RunView& view,
                          const std::vector<StagedFile>& staged,
                          const std::vector<FileRecord>& staged_records, SyncCounts counts) {
  const std::string& install_directory = input.slot->install_directory;
  if (counts.failed_files > 0) {
    RemoveStagedParts(install_directory, staged);
    view.Log(kReleaseKeptOldLine);
    return counts;
  }
  if (staged.empty()) return counts;
  view.Log(kReleaseInstallingLine);
  const JournalOutcome installed = InstallWholeRelease(install_directory, staged);
  if (installed == JournalOutcome::kCompleted) {
    counts.updated_files = static_cast<int>(staged.size());
  } else {
    view.Log(Stuck(installed) ? kReleaseStuckLine : kReleaseUndoneLine);
    counts.failed_files = static_cast<int>(staged.size());
    counts.left_mixed = !LeftWhole(installed);
    if (counts.left_mixed) view.Log(kMixLeftStoppedLine);
  }
  if (input.record != nullptr) {
    auto& into = installed == JournalOutcome::kCompleted ? input.record->updated
                                                         : input.record->failed;
    into.insert(into.end(), staged_records.begin(), staged_records.end());
  }
  return counts;
}

// The slot's patch ways in front of `next`, the index fetched (before the
// batch of files begins), pausing through `env` before each try (null: no
// pauses); nothing when the slot takes none, or a signed slot's key is no
// key.
std::optional<DeltaSource> DeltasFor(const SyncInput& input, FtpClient& client, RunView& view,
                                     FileSource& next, UpdaterEnvironment* env) {
  if (!input.slot->deltas) return std::nullopt;
  DeltaPlace place{input.slot->install_directory,
                   RemoteDeltaFolder(input.program_folder_name, input.remote_root,
                                     input.ftp_U_or_W),
                   input.slot->check_file,
                   input.published_list,
                   std::nullopt,
                   input.download_try_count,
                   env,
                   input.attempt_pause_ms};
  // A signed slot takes only an index its key signed.
  if (input.file_sha256 != nullptr) {
    place.key = ParsePublicKey(input.slot->public_key);
    if (!place.key) return std::nullopt;
  }
  std::optional<DeltaSource> deltas;
  deltas.emplace(client, view, std::move(place), next);
  try {
    deltas->Index();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    // No index: each file comes as itself.
  }
  return deltas;
}

// An extra transfer connection's source when the slot has an index: its
// own plain download behind its own ways, both over that connection.
class HelperDeltaSource final : public FileSource {
 public:
  HelperDeltaSource(std::unique_ptr<DownloadSource> download, FtpClient& client, RunView& view,
                    const DeltaSource& fetched)
      : download_(std::move(download)), deltas_(client, view, fetched, *download_) {}
  Brought Bring(const ChangedFile& file, PartFileInstaller& installer) override {
    return deltas_.Bring(file, installer);
  }
  void Prepare(const ChangedFile& file) override { deltas_.Prepare(file); }

 private:
  std::unique_ptr<DownloadSource> download_;
  DeltaSource deltas_;
};

// A source that brings nothing: what a plan falls through to.
class NoSource final : public FileSource {
 public:
  Brought Bring(const ChangedFile&, PartFileInstaller&) override { return {}; }
};

// A view that shows nothing: a plan's transfers are its own.
class NoView final : public RunView {
 public:
  void Log(const std::string&) override {}
  void SetGauge(int) override {}
};

// A pending file as it would come: through the first way of `deltas` that
// would serve it, with that way's bytes; else as `whole`, the file itself.
FileRecord Planned(std::string_view line, const PassLists& lists, DeltaSource* deltas,
                   FileRecord whole) {
  if (deltas == nullptr) return whole;
  const AuditLineFields fields = SplitAuditLine(line);
  ChangedFile file;
  file.md5 = std::string(fields.digest);
  file.installed_md5 = lists.InstalledBase(fields.path, deltas->PatchBases(file.md5));
  if (const auto way = deltas->Plan(file, whole.size)) {
    whole.way = way->way;
    whole.bytes = way->bytes;
  }
  return whole;
}

}  // namespace

SyncCounts RunSyncPass(const SyncInput& input, FtpClient& client, RunView& view,
                       FileSource& source, const SourceMaker* helper_sources) {
  const PassLists lists(input);
  const std::string& install_directory = input.slot->install_directory;
  if (!input.whole_release) {
    InstallInPlace installer(install_directory);
    return GoThroughLines(input, lists, client, view, source, installer, helper_sources,
                          nullptr);
  }
  StageForRelease staging(install_directory);
  std::vector<FileRecord> staged_records;
  const SyncCounts counts = GoThroughLines(input, lists, client, view, source, staging,
                                           helper_sources, &staged_records);
  return InstallRelease(input, view, staging.Take(), staged_records, counts);
}

SyncCounts RunSyncPass(const SyncInput& input, FtpClient& client,
                       RunView& view, UpdaterEnvironment& env,
                       int64_t& transfer_size) {
  DownloadSource download(client, view, env, input.slot->install_directory,
                          input.download_try_count, input.attempt_pause_ms, transfer_size);
  std::optional<DeltaSource> deltas = DeltasFor(input, client, view, download, &env);
  // Each extra connection brings its files the same ways, from the index
  // fetched once here.
  const SourceMaker helper_sources = [&](FtpClient& helper, RunView& helper_view,
                                         int64_t& helper_size) -> std::unique_ptr<FileSource> {
    auto plain = std::make_unique<DownloadSource>(helper, helper_view, env,
                                                  input.slot->install_directory,
                                                  input.download_try_count,
                                                  input.attempt_pause_ms, helper_size);
    if (!deltas) return plain;
    return std::make_unique<HelperDeltaSource>(std::move(plain), helper, helper_view, *deltas);
  };
  FileSource& source = deltas ? static_cast<FileSource&>(*deltas) : download;
  return RunSyncPass(input, client, view, source, &helper_sources);
}

void PlanSyncPass(const SyncInput& input, FtpClient& client) {
  const ProgramSlot& slot = *input.slot;
  SlotRecord& record = *input.record;
  const PassLists lists(input);
  NoSource none;
  NoView quiet;
  std::optional<DeltaSource> deltas = DeltasFor(input, client, quiet, none, nullptr);
  std::string previous_remote_directory;
  for (size_t i = 0; i < lists.published().size(); ++i) {
    const std::string_view line = lists.published()[i];
    if (lists.Installed(line)) continue;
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
    if (size < 0) {
      record.failed.push_back({display_name, size});
      continue;
    }
    record.pending.push_back(Planned(line, lists, deltas ? &*deltas : nullptr,
                                     {display_name, size, "file", size}));
  }
}

void RecordLocalOnlyFiles(const SyncInput& input) {
  LineKeys published_paths;
  {
    const ListLines published(input.published_list);
    published_paths.Reserve(published.size());
    for (size_t i = 0; i < published.size(); ++i) {
      published_paths.Add(SplitAuditLine(published[i]).path);
    }
  }
  published_paths.Seal();
  SlotRecord& record = *input.record;
  const ListLines local(input.local_list);
  for (size_t i = 0; i < local.size(); ++i) {
    const std::string_view path = SplitAuditLine(local[i]).path;
    if (published_paths.Contains(path)) continue;
    if (record.local_only_count++ >= kLocalOnlyShown) continue;
    record.local_only.push_back(DisplayName(path, input.slot->install_directory,
                                            input.program_folder_name, kLocalSeparator));
  }
}

}  // namespace tide::updater
