// The file synchronisation pass: brings one installed program up to its
// published AuditList, file by file. Check_Upgrade runs it for a slot whose
// two list files differ, while the FTP client is logged in and stands in the
// remote program folder. Runs on the update run's thread.
#ifndef TIDE_UPDATER_SYNC_PASS_H_
#define TIDE_UPDATER_SYNC_PASS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/release/config.h"
#include "common/net/ftp_client.h"
#include "common/base/run_view.h"
#include "updater/file_source.h"
#include "updater/transfer_helpers.h"
#include "updater/update_run.h"

namespace tide::updater {

// Pause before each download attempt, unless the configuration sets one.
inline constexpr int kAttemptPauseMs = 200;

struct SyncInput {
  const ProgramSlot* slot = nullptr;
  std::string program_folder_name;
  std::string remote_root;
  int ftp_U_or_W = 1;
  int download_try_count = 1;
  int attempt_pause_ms = kAttemptPauseMs;  // before each download attempt
  std::string published_list;  // path of the published list copy
  std::string local_list;      // path of the LocalAuditList
  // A verified signed release: the SHA-256 (lower-case hex) of each published
  // line's file, in list order. A download must match it as well as its MD5.
  const std::vector<std::string>* file_sha256 = nullptr;
  // Receives the files updated and failed (or, planned, pending); may be null.
  SlotRecord* record = nullptr;
  // Kept equal to the counts so far while the pass runs, for a caller that
  // must know them when the pass throws (an interruption). Not owned.
  struct SyncCounts* running_counts = nullptr;
  // Install nothing unless every changed file verified, then all in one
  // journalled pass (whole_release.h).
  bool whole_release = false;
  // Connections that fetch changed files at once (transfers=N): 1 is the
  // pass's own only; above 1, helpers log in as `helper_login` says
  // (transfer_helpers.h).
  int transfers = 1;
  HelperLogin helper_login;
  // Receives, on the pass's thread, the bytes the helpers' connections
  // received; may be empty.
  std::function<void(int64_t)> add_bytes;
};

struct SyncCounts {
  int failed_files = 0;   // all attempts failed, remote file missing, or refused path
  int updated_files = 0;  // downloaded and installed with a matching digest
  // A whole release's pass that could be neither finished nor undone left
  // the files a mix: the program is not to be started on them.
  bool left_mixed = false;
};

// Goes through the published lines in order. A line that also stands, byte
// for byte, in the local list is logged with its position; a line whose
// path field is no accepted destination (IsAcceptedLocalDestination), or
// with a link or a file where a folder on its way should be, is refused
// (one FileFailedLine, nothing fetched); every other line is changed, and
// `source` brings its file into a part file beside its path field
// (PartNameFor its file name), verifies it and hands it to the pass, which
// replaces the installed file by rename only then. A line that fails
// leaves no part file of its own. A file that arrives new gets the mode its
// content calls for; a replaced one keeps its mode. An aside copy made on
// Windows is recorded (RecordAside).
// Before the first line, the view learns how many lines are to be fetched
// (TransferPlan). An interruption request throws Interrupted, the line's
// part file removed first.
// With whole_release, a verified file stays in its part file (written
// through to the disk) until every line is done: when one failed, every
// part file is removed and kReleaseKeptOldLine logged, so nothing changed;
// else kReleaseInstallingLine is logged and InstallWholeRelease moves them
// all in (kReleaseUndoneLine or kReleaseStuckLine when it cannot, each of
// its files then counted failed). Only files that went in count updated.
// Throws when a list cannot be loaded, or when NOOP or CWD fails; those come
// before any transfer of the line in hand, so no part file is left. The NOOP
// of each line is sent without waiting; its reply is read before the next
// changed line's commands or at the end, so a failed NOOP stops the pass
// there, after the lines in between were logged. A changed line's NOOP,
// CWD and the source's first commands (FileSource::Prepare) go out
// together and their replies are read before the source's tries.
// With input.transfers above 1 and `helper_sources`, up to transfers - 1
// helper connections fetch changed files ahead (TransferHelpers), each
// through a source `helper_sources` makes; the log, the order in which files
// go in and the counts stay those of one connection.
SyncCounts RunSyncPass(const SyncInput& input, FtpClient& client, RunView& view,
                       FileSource& source, const SourceMaker* helper_sources = nullptr);

// The pass with the plain download (DownloadSource): up to
// download_try_count tries per changed line, attempt_pause_ms before each,
// resuming after a broken transfer and starting afresh after a digest
// mismatch. `transfer_size` receives each SIZE answer for the progress
// gauge.
SyncCounts RunSyncPass(const SyncInput& input, FtpClient& client,
                       RunView& view, UpdaterEnvironment& env,
                       int64_t& transfer_size);

// What RunSyncPass would do, without downloading or writing anything: each
// published line not in the local list goes to the record's refused files
// when its path would be refused, else to its pending files with the
// server's SIZE, or to its failed files when the server has no such file.
// Throws as RunSyncPass does.
void PlanSyncPass(const SyncInput& input, FtpClient& client);

// Records in input.record the installed files whose paths no published line
// names, as the log names files (local_only, at most kLocalOnlyShown, in
// listing order; local_only_count). Throws IoError when a list cannot be
// loaded.
void RecordLocalOnlyFiles(const SyncInput& input);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_SYNC_PASS_H_
