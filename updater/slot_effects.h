// What a slot's steps change on the machine, behind one narrow interface:
// the install folder's lock, ending and starting its program, the journal
// and working files a killed run left, where the two list files go, the
// files brought up to date, and the state file of signed releases. The
// update run's steps are written once; Check_Upgrade hands them the real
// effects, or for a dry run effects that change nothing and plan instead.
// Runs on the update run's thread.
#ifndef TIDE_UPDATER_SLOT_EFFECTS_H_
#define TIDE_UPDATER_SLOT_EFFECTS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/run_view.h"
#include "common/net/ftp_client.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/platform/fs.h"
#include "common/release/config.h"
#include "updater/signed_release.h"
#include "updater/sync_pass.h"
#include "updater/update_run.h"
#include "updater/whole_release.h"

namespace tide::updater {

// A slot's hold on its install folder, let go when the value goes. It holds
// no lock when there was nothing to lock (a missing folder, a lock name that
// is no file: the slot goes on and its listing says what is wrong), or when
// nothing is to be changed (a dry run).
struct FolderHold {
  std::optional<os::FileLock> lock;
  // The folder is there but cannot be locked: the slot is passed over, so
  // that no two runs ever work on it at once.
  bool refused = false;
};

// The folder a slot's two list files are made in, for as long as the value
// lives.
struct ListFolder {
  std::string path;  // with a separator at its end
  // A dry run's own folder, removed with its content when the value goes.
  std::unique_ptr<FreshTempDir> scratch;
};

// How a slot's changed files were brought up to date, or would be.
struct FilesBrought {
  // kUpdated, kPartlyUpdated, kPending; kUpToDate when no file was (or
  // would be) fetched, refused or missing; kAbandoned when a whole release's
  // pass left a mix (SyncCounts::left_mixed).
  SlotOutcome outcome = SlotOutcome::kUpdated;
  SyncCounts counts;
};

class SlotEffects {
 public:
  virtual ~SlotEffects() = default;
  // Takes the slot's install folder for as long as the value lives. Nothing
  // when another run holds it and the run gives up (LockWait::kGiveUp).
  virtual std::optional<FolderHold> LockFolder(const ProgramSlot& slot) = 0;
  // Ends the slot's program (the caller has told the self slot apart).
  // True when it was ended, and so is to be started again.
  virtual bool StopProgram(const ProgramSlot& slot) = 0;
  // Starts a program StopProgram ended.
  virtual void StartProgram(const ProgramSlot& slot) = 0;
  // Completes or undoes the move pass a killed run left (FinishInterruptedPass).
  virtual JournalOutcome FinishInterruptedPass(const ProgramSlot& slot) = 0;
  // Removes what an interrupted run left in the install folder: its working
  // files and, for a whole-release slot, its copy of the published list.
  virtual void RemoveStaleWorkingFiles(const ProgramSlot& slot,
                                       const std::string& published_list) = 0;
  // Where the slot's two list files are made.
  virtual ListFolder MakeListFolder(const ProgramSlot& slot) = 0;
  // Brings the files of two differing lists up to date (RunSyncPass), or
  // records in input.record what that would do (PlanSyncPass). Throws as
  // they do.
  virtual FilesBrought BringUpToDate(const SyncInput& input, FtpClient& client) = 0;
  // Records a signed slot's installed release for the rollback guard.
  virtual void RecordRelease(const ProgramSlot& slot, const SlotRelease& release) = 0;
};

// The real machine: the lock taken (a held one waited for, or given up on,
// as the mode says, each with LockHeldLine), the program ended and started
// through the environment with their log lines, the lists in the install
// folder, the sync pass run, the state file written.
class RealSlotEffects final : public SlotEffects {
 public:
  // `transfer_size` receives each SIZE answer of the sync pass;
  // `install_directories` are every slot's, which no other slot's clean-up
  // enters.
  RealSlotEffects(RunView& view, UpdaterEnvironment& env, LockWait lock_wait,
                  std::filesystem::path release_state_file, int64_t& transfer_size,
                  std::vector<std::string> install_directories = {});

  std::optional<FolderHold> LockFolder(const ProgramSlot& slot) override;
  bool StopProgram(const ProgramSlot& slot) override;
  void StartProgram(const ProgramSlot& slot) override;
  JournalOutcome FinishInterruptedPass(const ProgramSlot& slot) override;
  void RemoveStaleWorkingFiles(const ProgramSlot& slot,
                               const std::string& published_list) override;
  ListFolder MakeListFolder(const ProgramSlot& slot) override;
  FilesBrought BringUpToDate(const SyncInput& input, FtpClient& client) override;
  void RecordRelease(const ProgramSlot& slot, const SlotRelease& release) override;

 private:
  RunView& view_;
  UpdaterEnvironment& env_;
  LockWait lock_wait_;
  std::filesystem::path release_state_file_;
  int64_t& transfer_size_;
  std::vector<std::string> install_directories_;
};

// A dry run: writes nothing in an install folder (the lock file included),
// ends and starts no program, writes no state file; the lists go to a fresh
// temporary folder of their own, and the changed files are only planned
// (kPending, the record's pending, refused and failed files).
class DryRunSlotEffects final : public SlotEffects {
 public:
  std::optional<FolderHold> LockFolder(const ProgramSlot& slot) override;
  bool StopProgram(const ProgramSlot& slot) override;
  void StartProgram(const ProgramSlot& slot) override;
  JournalOutcome FinishInterruptedPass(const ProgramSlot& slot) override;
  void RemoveStaleWorkingFiles(const ProgramSlot& slot,
                               const std::string& published_list) override;
  ListFolder MakeListFolder(const ProgramSlot& slot) override;
  FilesBrought BringUpToDate(const SyncInput& input, FtpClient& client) override;
  void RecordRelease(const ProgramSlot& slot, const SlotRelease& release) override;
};

// Removes a file of ours by its path, ignoring a failure; a folder of that
// name is not ours and stays.
void RemoveQuietly(const std::string& path);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_SLOT_EFFECTS_H_
