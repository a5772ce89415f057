// The file synchronisation pass: brings one installed program up to its
// published AuditList, file by file. Check_Upgrade runs it for a slot whose
// two list files differ, while the FTP client is logged in and stands in the
// remote program folder. Runs on the update run's thread.
#ifndef TIDE_UPDATER_SYNC_PASS_H_
#define TIDE_UPDATER_SYNC_PASS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/release/config.h"
#include "common/net/ftp_client.h"
#include "common/base/run_view.h"
#include "updater/update_run.h"

namespace tide::updater {

// Suffix of the file a download goes into before its digest is checked. It
// lies beside the target, so the final rename never crosses file systems.
inline constexpr char kPartSuffix[] = ".tide-part";

// Pause before each download attempt.
inline constexpr int kAttemptPauseMs = 200;

struct SyncInput {
  const ProgramSlot* slot = nullptr;
  std::string program_folder_name;
  std::string remote_root;
  int ftp_U_or_W = 1;
  int download_try_count = 1;
  std::string published_list;  // path of the published list copy
  std::string local_list;      // path of the LocalAuditList
  // A verified signed release: the SHA-256 (lower-case hex) of each published
  // line's file, in list order. A download must match it as well as its MD5.
  const std::vector<std::string>* file_sha256 = nullptr;
  // Kept equal to the counts so far while the pass runs, for a caller that
  // must know them when the pass throws (an interruption). Not owned.
  struct SyncCounts* running_counts = nullptr;
};

struct SyncCounts {
  int failed_files = 0;   // all attempts failed, remote file missing, or refused path
  int updated_files = 0;  // downloaded and installed with a matching digest
};

// Goes through the published lines in order. A line that also stands, byte
// for byte, in the local list is logged with its position; every other line
// is downloaded into a part file beside its path field, with up to
// download_try_count attempts (200 ms pause each, resuming after a broken
// transfer, starting afresh after a digest mismatch), and replaces the
// installed file by rename only once its digest matches. Part files are
// created fresh (a link at that name is replaced, never followed). A file
// that arrives new gets the mode its content calls for; a replaced one keeps
// its mode. A path field outside the install directory, with a ".."
// component or a NUL, CR or LF, or with a link or a file where a folder on
// its way should be, is refused.
// `transfer_size` receives each SIZE answer for the progress gauge.
// Before the first line, the view learns how many lines are to be fetched
// (TransferPlan). An interruption request throws Interrupted, the line's
// part file removed first.
// Throws when a list cannot be loaded, or when NOOP or CWD fails; those come
// before any download of the line in hand, so no part file is left. The NOOP
// of each line is sent without waiting; its reply is read before the next
// changed line's commands or at the end, so a failed NOOP stops the pass
// there, after the lines in between were logged.
SyncCounts RunSyncPass(const SyncInput& input, FtpClient& client,
                       RunView& view, UpdaterEnvironment& env,
                       int64_t& transfer_size);

// Creates the folders of `directory` that are missing, level by level, but
// only below `install_directory` (which must already exist). Failures are
// ignored: the downloads into a missing folder fail and say so.
void CreateFoldersInside(const std::string& directory,
                         const std::string& install_directory, char separator);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_SYNC_PASS_H_
