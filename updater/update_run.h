// The update run: for every program slot, stop the program, list the
// installed folder, fetch the published list, download what changed, start
// the program again. It reports only through a RunView and reaches the OS's
// waits and processes only through an UpdaterEnvironment, so tests run it at
// full speed and see every wait; what a slot's steps change on the machine
// goes through SlotEffects (slot_effects.h). Runs on one worker thread; the
// config is read-only meanwhile.
#ifndef TIDE_UPDATER_UPDATE_RUN_H_
#define TIDE_UPDATER_UPDATE_RUN_H_

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/release/config.h"
#include "common/base/run_view.h"

namespace tide {
class FtpDialogueObserver;
}

namespace tide::updater {

// The title of the program (taskbar entry, message boxes) and the shorter
// caption of its window.
inline constexpr char kApplicationTitle[] = "Orvalis 程式更新工具";
inline constexpr char kWindowCaption[] = "程式更新工具";

// The run's effects on the machine. Tests substitute a recorder.
class UpdaterEnvironment {
 public:
  virtual ~UpdaterEnvironment() = default;
  virtual void Sleep(int milliseconds) = 0;
  // Ends every process of that executable name (never this process).
  virtual void KillProgram(const std::string& program_name) = 0;
  // Starts the program detached; the outcome is not checked.
  virtual void StartProgram(const std::string& path) = 0;
  // Full path of the updater's own executable (the self-slot test).
  virtual std::string ExecutablePath() = 0;
  // The machine's name, which picks the first of a slot's several servers.
  // By default the name the system gives (os::MachineName).
  virtual std::string MachineName();
  // The time now, which a signature's expiry is compared with. By default
  // the system's clock.
  virtual std::chrono::system_clock::time_point Now();
};

// The real machine.
UpdaterEnvironment& SystemEnvironment();

struct UpdateOutcome {
  // A guarded step failed (connect, program folder, published list), or the
  // LocalAuditList could not be written: the slot was left, its program not
  // started again.
  int abandoned_slots = 0;
  // Every attempt failed, the remote file is missing, or the path was refused.
  int failed_files = 0;
  int updated_files = 0;  // downloaded, digest checked, installed
  // Bytes received over data connections: lists and failed attempts included.
  int64_t downloaded_bytes = 0;
  // Another run held an install folder and the run gave up at once
  // (LockWait::kGiveUp): nothing after that slot's start was done.
  bool locked_out = false;
  // The signal number of an interruption request that stopped the run (0:
  // none), and the program of the slot then under way (empty: between slots).
  int interrupted_by = 0;
  std::string interrupted_program;
};

// What a run does when another run holds a slot's install folder: wait for
// it (saying so in one line), or give up at once.
enum class LockWait { kWait, kGiveUp };

// The line a slot logs when another run holds its install folder, before
// it waits or gives up.
std::string LockHeldLine(const std::string& install_directory, LockWait lock_wait);

// What became of one slot.
enum class SlotOutcome {
  kUpToDate,       // nothing to download: the lists matched, or no file differed
  kUpdated,        // every changed file installed
  kPartlyUpdated,  // some changed file not installed
  kAbandoned,      // left at a guarded step (SlotRecord::abandoned_at)
  kStopped,        // a failure the run could not handle ended the run here
  kPending,        // dry run: an update would change files
};

// The guarded step a slot was abandoned at.
// The install folder's lock could not be taken (see LockRefused).
inline constexpr char kStepLock[] = "lock";
inline constexpr char kStepLocalList[] = "local-list";
inline constexpr char kStepConnect[] = "connect";
inline constexpr char kStepRemoteFolder[] = "remote-folder";
inline constexpr char kStepPublishedList[] = "published-list";
inline constexpr char kStepSignature[] = "signature";
// A move pass a killed run left could be neither finished nor undone.
inline constexpr char kStepJournal[] = "journal";

// The longest published list taken. No real program's list comes near it (a
// line is a path, a TAB and 32 digits: this is some 500,000 files of long
// paths); a server that sends more, said or not by SIZE, is not followed,
// so neither the install folder nor the memory that reads the list grows
// without end.
inline constexpr int64_t kMaxPublishedListBytes = int64_t{64} << 20;

// How many of a slot's installed files outside the published list its
// record names.
inline constexpr int kLocalOnlyShown = 20;

struct FileRecord {
  FileRecord() = default;
  FileRecord(std::string name_, int64_t size_, std::string way_ = "", int64_t bytes_ = -1)
      : name(std::move(name_)), size(size_), way(std::move(way_)), bytes(bytes_) {}
  std::string name;   // as the log shows it: folder name and path
  int64_t size = -1;  // the server's SIZE answer; -1 when not known
  // How it came, once it did: "patch", "copy" or "file" (empty when it did
  // not), and the bytes that travelled for it (-1 when not known).
  std::string way;
  int64_t bytes = -1;
};

// The facts of one slot, for a report or a dry run. Filled as the slot
// goes, so a run that throws leaves its slot at kStopped.
struct SlotRecord {
  std::string program;  // program_name_N
  std::string server;   // ftp_server_N
  SlotOutcome outcome = SlotOutcome::kStopped;
  std::string abandoned_at;  // one of the kStep texts, for kAbandoned
  // Why, where the log line does not say: for an abandoned slot, the
  // step's failure (RunView::SlotStepFailed); for one that is up to date
  // although the release differs, kReasonRollout (the machine is outside
  // the release's share, `rollout_percent`). Empty otherwise.
  std::string reason;
  std::vector<FileRecord> updated;
  std::vector<FileRecord> failed;   // a dry run: missing on the server
  std::vector<FileRecord> pending;  // dry run: would be downloaded
  std::vector<FileRecord> refused;  // dry run: a path an update refuses
  // Installed files the published list does not hold (why two lists whose
  // files all match still differ): the first kLocalOnlyShown of them, and
  // how many there are.
  std::vector<std::string> local_only;
  int local_only_count = 0;
  int64_t bytes = 0;     // received over data connections for this slot
  double seconds = 0;    // the slot's time
  bool verified = false;  // the release verified by its signature
  int rollout_percent = 100;  // the share of the release, when staged
};

inline constexpr char kReasonRollout[] = "not-in-rollout";

// How a run goes, beyond the configuration. The defaults are the window's.
struct UpdateMode {
  // Only look: no program is stopped or started and nothing is written in
  // an install folder (both lists are made in a fresh temporary folder);
  // a slot whose lists differ gets its pending and refused files. The run
  // takes the same steps, through DryRunSlotEffects (slot_effects.h).
  bool dry_run = false;
  // Sees each slot's FTP dialogue. Not owned.
  FtpDialogueObserver* dialogue = nullptr;
  // Receives one record per slot handled, appended as the slot starts.
  std::vector<SlotRecord>* records = nullptr;
  // What to do when another run holds a slot's install folder.
  LockWait lock_wait = LockWait::kWait;
  // Take a staged release whatever its share (as ignore_rollout does).
  bool ignore_rollout = false;
};

// The index of the server, among a slot's `server_count`, that a machine of
// that name tries first: the same from run to run (letter case aside), and
// spread evenly over the names of a fleet. 0 for a single server.
size_t FirstServerIndex(std::string_view machine_name, size_t server_count);

// Runs every slot of `config`, then logs the closing line and, when
// `final_wait` is set, waits process_ok_wait milliseconds (a negative value
// waits 0). A failure outside the guarded steps is thrown to the caller,
// which shows it; nothing after it is done (list files stay, the stopped
// program is not started). A LocalAuditList that cannot be created or
// written is logged ("無法產生 local_<check file> 稽核列表") and abandons the
// slot like a failed guarded step, before any connection is made. Both list
// files are created fresh: a link at their names is replaced, never written
// through. The self slot, whose program is neither ended nor started, is the
// one whose program file is the updater's own executable (the same file,
// whatever path names it; by text, without letter case, when either file is
// missing).
// The published list is taken up to kMaxPublishedListBytes, whether or not
// the server answers SIZE; a longer one fails the list fetch, and the view
// (SlotStepFailed) and the slot's record are told why, with the cap.
// One run per install folder at a time: each slot first takes the lock of
// its install folder (LockInstallFolder), held until the slot is done; when
// another run holds it, the slot logs LockHeldLine and waits, or with
// LockWait::kGiveUp the run ends there with `locked_out` set (no closing
// line, no final wait). Once the program was ended, the working files an
// interrupted run left (part files, recorded aside copies) are removed
// before the folder is listed.
// A slot whose ftp_server names several servers tries them in turn, from
// FirstServerIndex of the machine's name on, wrapping round: a server where
// connecting, logging in, the program folder, the published list or (for a
// signed slot) the release's signature fails is left, with the lines a
// one-server slot logs for that step, and the next is tried; the slot is
// abandoned only when every server failed. The files are then fetched from
// the server that served the list.
// A slot with a public key fetches and verifies the release's .sig right
// after the published list; a release that does not verify (or, with
// refuse_older_release, is older than the one the slot installed last)
// abandons the slot like a failed list fetch, before anything else is
// downloaded. A signed slot's release time is recorded in
// config.release_state_file once its update ends without a failed file.
// A release published to a share of the fleet (signed in its .sig, else in
// "<check file>.rollout" beside the list) is taken only by the machines in
// its share (InRolloutShare of the install id kept beside the release
// state file), by a machine that has no file of the program yet, and with
// ignore_rollout; any other machine keeps what it has, logs one line, and
// its slot is up to date with kReasonRollout. A signature past its expiry
// (compared with env.Now()) abandons a signed slot.
// `mode` may ask for a dry run, a view of the FTP dialogue and the slots'
// records; none of it changes the log or what is sent of a normal run.
// An interruption request (interruption.h) stops the run within a moment:
// the slot under way loses its list files and part file, its stopped
// program is started again (its files are each whole, old or new, as after
// a failed file), and the outcome names the signal; the closing line and
// the final wait are left out.
UpdateOutcome Check_Upgrade(const Config& config, RunView& view,
                            UpdaterEnvironment& env, bool final_wait,
                            const UpdateMode& mode = {});

}  // namespace tide::updater

#endif  // TIDE_UPDATER_UPDATE_RUN_H_
