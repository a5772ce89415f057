#include "updater/slot_effects.h"

#include <system_error>
#include <utility>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/release/path_mapping.h"
#include "updater/working_files.h"

namespace tide::updater {

namespace fs = std::filesystem;

namespace {

// How often a waiting run asks for the lock again.
constexpr int kLockPollMs = 250;

}  // namespace

void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(text::ToPath(path), ignored))) return;
  fs::remove(text::ToPath(path), ignored);
}

RealSlotEffects::RealSlotEffects(RunView& view, UpdaterEnvironment& env, LockWait lock_wait,
                                 fs::path release_state_file, int64_t& transfer_size,
                                 std::vector<std::string> install_directories)
    : view_(view),
      env_(env),
      lock_wait_(lock_wait),
      release_state_file_(std::move(release_state_file)),
      transfer_size_(transfer_size),
      install_directories_(std::move(install_directories)) {}

std::optional<FolderHold> RealSlotEffects::LockFolder(const ProgramSlot& slot) {
  FolderHold hold;
  try {
    hold.lock = LockInstallFolder(slot.install_directory);
    if (!hold.lock) {
      view_.Log(LockHeldLine(slot.install_directory, lock_wait_));
      if (lock_wait_ == LockWait::kGiveUp) return std::nullopt;
      // Asked again at intervals, so the wait passes through env.
      while (!(hold.lock = LockInstallFolder(slot.install_directory))) {
        env_.Sleep(kLockPollMs);
      }
    }
  } catch (const LockRefused&) {
    view_.Log("無法鎖定 " + slot.install_directory + kLockName + ",略過此程式");
    hold.refused = true;
  } catch (const IoError&) {
    // No folder to lock (it is missing): the slot goes on and its listing
    // says what is wrong.
  }
  return hold;
}

bool RealSlotEffects::StopProgram(const ProgramSlot& slot) {
  env_.KillProgram(slot.program_name);
  view_.Log("終止 " + slot.program_name + " 執行中 ...");
  return true;
}

void RealSlotEffects::StartProgram(const ProgramSlot& slot) {
  env_.StartProgram(slot.install_directory + slot.program_name);
  view_.Log("啟動 " + slot.program_name + " 執行中 ...");
}

JournalOutcome RealSlotEffects::FinishInterruptedPass(const ProgramSlot& slot) {
  // Only a whole-release slot makes aside copies that no record names.
  return updater::FinishInterruptedPass(slot.install_directory,
                                        {slot.whole_release, install_directories_});
}

void RealSlotEffects::RemoveStaleWorkingFiles(const ProgramSlot& slot,
                                              const std::string& published_list) {
  // What an interrupted run left (part files, aside copies it recorded)
  // is the updater's own; the program no longer holds any of it.
  // A slot nested in this one keeps its own (a pass of its may be cut).
  updater::RemoveStaleWorkingFiles(slot.install_directory, install_directories_);
  // So is a killed run's copy of the published list; a slot that installs
  // only whole releases leaves nothing of a run behind.
  if (slot.whole_release) RemoveQuietly(published_list);
}

ListFolder RealSlotEffects::MakeListFolder(const ProgramSlot& slot) {
  return {slot.install_directory, nullptr};
}

FilesBrought RealSlotEffects::BringUpToDate(const SyncInput& input, FtpClient& client) {
  const SyncCounts counts = RunSyncPass(input, client, view_, env_, transfer_size_);
  if (counts.left_mixed) return {SlotOutcome::kAbandoned, counts};
  // Lists that differ only in files the release does not hold, or in their
  // order, leave nothing to download: the slot was up to date.
  if (counts.failed_files > 0) return {SlotOutcome::kPartlyUpdated, counts};
  return {counts.updated_files > 0 ? SlotOutcome::kUpdated : SlotOutcome::kUpToDate, counts};
}

void RealSlotEffects::RecordRelease(const ProgramSlot& slot, const SlotRelease& release) {
  RecordSlotRelease(slot, release_state_file_, release, view_);
}

std::optional<FolderHold> DryRunSlotEffects::LockFolder(const ProgramSlot&) {
  return FolderHold{};
}

bool DryRunSlotEffects::StopProgram(const ProgramSlot&) { return false; }

void DryRunSlotEffects::StartProgram(const ProgramSlot&) {}

JournalOutcome DryRunSlotEffects::FinishInterruptedPass(const ProgramSlot&) {
  return JournalOutcome::kNone;
}

void DryRunSlotEffects::RemoveStaleWorkingFiles(const ProgramSlot&, const std::string&) {}

ListFolder DryRunSlotEffects::MakeListFolder(const ProgramSlot&) {
  FreshTempDir::RemoveLeftOver("tide-dry-run-");  // what a killed dry run left
  auto scratch = std::make_unique<FreshTempDir>("tide-dry-run-");
  std::string path = text::FromPath(scratch->path()) + kLocalSeparator;
  return {std::move(path), std::move(scratch)};
}

FilesBrought DryRunSlotEffects::BringUpToDate(const SyncInput& input, FtpClient& client) {
  PlanSyncPass(input, client);
  const SlotRecord& planned = *input.record;
  const bool nothing = planned.pending.empty() && planned.refused.empty() &&
                       planned.failed.empty();
  return {nothing ? SlotOutcome::kUpToDate : SlotOutcome::kPending, {}};
}

void DryRunSlotEffects::RecordRelease(const ProgramSlot&, const SlotRelease&) {}

}  // namespace tide::updater
