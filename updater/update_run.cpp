#include "updater/update_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <system_error>

#include "common/release/audit_list.h"
#include "common/base/ascii.h"
#include "common/base/errors.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/base/interruption.h"
#include "common/platform/fs.h"
#include "common/net/ftp_client.h"
#include "common/release/md5.h"
#include "common/platform/os.h"
#include "common/release/path_mapping.h"
#include "common/base/progress.h"
#include "common/net/tls_options.h"
#include "updater/signed_release.h"
#include "updater/sync_pass.h"
#include "updater/whole_release.h"
#include "updater/working_files.h"
#include "common/base/text.h"

namespace tide::updater {

namespace fs = std::filesystem;

namespace {

// The longest published list taken. No real program's list comes near it (a
// line is a path, a TAB and 32 digits: this is some 500,000 files of long
// paths); a server that sends more, said or not by SIZE, is not followed,
// so neither the install folder nor the memory that reads the list grows
// without end.
constexpr int64_t kMaxPublishedListBytes = int64_t{64} << 20;

// How often a waiting run asks for the lock again.
constexpr int kLockPollMs = 250;

// Removes a file of ours; a folder of that name is not ours and stays.
void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(text::ToPath(path), ignored))) return;
  fs::remove(text::ToPath(path), ignored);
}

// Turns the client's transfer events into gauge values, dividing by the
// transfer size the run set before the transfer, and counts the bytes.
class GaugeObserver : public TransferObserver {
 public:
  GaugeObserver(RunView& view, const int64_t& transfer_size)
      : view_(view), transfer_size_(transfer_size) {}

  void WorkBegin(int64_t) override {
    moved_ = 0;
    view_.SetGauge(0);
    view_.TransferProgress(0, transfer_size_, false);
  }
  void Work(int64_t count) override {
    moved_ = count;
    view_.SetGauge(Percentage(count, transfer_size_));
    view_.TransferProgress(count, transfer_size_, false);
  }
  void WorkEnd() override {
    total_ += moved_;
    view_.SetGauge(100);
    view_.TransferProgress(moved_, transfer_size_, true);
    moved_ = 0;
  }
  int64_t total() const { return total_; }

 private:
  RunView& view_;
  const int64_t& transfer_size_;
  int64_t moved_ = 0;
  int64_t total_ = 0;
};

// Writes the LocalAuditList of the slot's install directory into a fresh
// file. False when the list file cannot be created or written (a partly
// written one is removed; a folder in the way of creating it is left alone). A file that
// cannot be read while listing throws, and the lines written so far stay.
bool WriteLocalList(const ProgramSlot& slot, const std::string& list_path) {
  try {
    // A link planted at the list's name is replaced, not written through.
    os::CreateFreshFile(list_path);
  } catch (const IoError&) {
    return false;
  }
  std::ofstream out(text::ToPath(list_path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  GetFileList(slot.install_directory, UpdaterLeaveOut(slot), out,
              LineBreakNames::kLeaveOut);
  out.close();
  if (out.fail()) {
    RemoveQuietly(list_path);
    return false;
  }
  return true;
}

// Whether `program` is the running updater itself. The same file reached
// through another path (a linked folder) counts; when either file cannot be
// reached, the paths are compared as texts without letter case.
bool IsOwnExecutable(const std::string& program, const std::string& own_path) {
  const auto program_id = os::IdentityOf(program);
  const auto own_id = os::IdentityOf(own_path);
  if (program_id && own_id) return *program_id == *own_id;
  return EqualsIgnoringAsciiCase(program, own_path);
}

// What a slot keeps from the server that served its release.
struct ServedRelease {
  std::string server;
  std::string remote_root;
  // A signed slot's verified release.
  std::optional<SlotRelease> signed_release;
};

// Tries the slot's servers in turn, from the one this machine starts at,
// through the guarded steps: connect and log in, the remote program folder,
// the published list and, for a signed slot, its signature. Each step logs
// its lines as for a slot of one server; a server that fails one is left (the
// partial list removed, the connection closed) and the next one is tried.
// Returns with `client` in the remote program folder and the published list
// fetched, or nothing when no server served the release; `failed_step` then
// names the step the last server failed at.
std::optional<ServedRelease> FetchFromServers(
    const Config& config, const ProgramSlot& slot, const std::string& folder_name,
    const std::string& published_list, FtpClient& client, RunView& view,
    UpdaterEnvironment& env, int64_t& transfer_size, const char*& failed_step) {
  const std::vector<std::string> servers = SplitServerList(slot.ftp_server);
  const size_t first =
      servers.size() > 1 ? FirstServerIndex(env.MachineName(), servers.size()) : 0;
  failed_step = kStepConnect;
  for (size_t tried = 0; tried < servers.size(); ++tried) {
    const std::string& server = servers[(first + tried) % servers.size()];
    try {
      view.Log("連接 FTP Server " + server);
      client.Connect(server, slot.ftp_user, slot.ftp_password,
                     FtpClient::kConnectTimeout);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      view.Log("FTP Server " + server + " 連線失敗");
      view.ConnectFailed(server, e.what());
      failed_step = kStepConnect;
      continue;
    }

    ServedRelease served;
    served.server = server;
    served.remote_root = client.Pwd();

    try {
      view.Log("變更主機端目錄至 " + folder_name);
      client.Cwd(folder_name);
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      view.Log("無法變更主機端目錄至 " + folder_name);
      client.Disconnect();
      failed_step = kStepRemoteFolder;
      continue;
    }

    try {
      // Kept unchecked: a server without SIZE (-1) only leaves the gauge at 0.
      transfer_size = client.Size(slot.check_file);
      view.Log("取得 " + slot.check_file + " 稽核列表");
      if (transfer_size > kMaxPublishedListBytes) throw IoError("list too long");
      os::CreateFreshFile(published_list);
      view.TransferFile(slot.check_file);
      client.Download(slot.check_file, published_list, /*overwrite=*/true,
                      /*resume=*/false,
                      transfer_size >= 0 ? transfer_size : kMaxPublishedListBytes);
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      view.Log("無法取得 " + slot.check_file + " 稽核列表");
      RemoveQuietly(published_list);
      client.Disconnect();
      failed_step = kStepPublishedList;
      continue;
    }

    // A signed slot trusts nothing it fetched until the release verifies; a
    // mirror serving a release that does not (or an older one) is passed
    // over like one down.
    if (!slot.public_key.empty()) {
      served.signed_release = FetchAndVerifySignature(
          client, slot, config.release_state_file, published_list, view, transfer_size);
      if (!served.signed_release) {
        RemoveQuietly(published_list);
        client.Disconnect();
        failed_step = kStepSignature;
        continue;
      }
    }
    return served;
  }
  return std::nullopt;
}

// What an interruption must undo in the slot under way: its list files
// (part files are the sync pass's own) and its stopped program.
struct SlotInHand {
  const ProgramSlot* slot = nullptr;
  bool program_stopped = false;
  std::string local_list;
  std::string published_list;
  SyncCounts pass_counts;  // of its sync pass so far
};

void RunSlots(const Config& config, RunView& view, UpdaterEnvironment& env,
              const UpdateMode& mode, GaugeObserver& observer, int64_t& transfer_size,
              UpdateOutcome& outcome, SlotInHand& in_hand) {
  std::string own_path;  // asked for once a slot needs it

  for (int s = 0; s < config.slot_count; ++s) {
    const ProgramSlot& slot = config.slots[s];
    in_hand = SlotInHand{};
    ThrowIfInterrupted();
    view.SetGauge(0);
    const std::string folder_name =
        GetMainDir(slot.install_directory, kLocalSeparator);
    if (folder_name.empty()) continue;
    SlotRecord unkept;
    SlotRecord* record = &unkept;
    if (mode.records != nullptr) record = &mode.records->emplace_back();
    record->program = slot.program_name;
    record->server = slot.ftp_server;
    const auto slot_started = std::chrono::steady_clock::now();
    const int64_t bytes_before = observer.total();
    auto close_record = [&](SlotOutcome result, const char* step) {
      record->outcome = result;
      record->abandoned_at = step;
      record->bytes = observer.total() - bytes_before;
      record->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                      slot_started).count();
    };
    view.Log("");

    // One run per install folder: a second one would fight over its files.
    // A dry run writes nothing there, the lock file included.
    std::optional<os::FileLock> lock;
    try {
      if (!mode.dry_run) lock = LockInstallFolder(slot.install_directory);
      if (!lock && !mode.dry_run) {
        view.Log(LockHeldLine(slot.install_directory, mode.lock_wait));
        if (mode.lock_wait == LockWait::kGiveUp) {
          outcome.locked_out = true;
          return;
        }
        // Asked again at intervals, so the wait passes through env.
        while (!(lock = LockInstallFolder(slot.install_directory))) {
          env.Sleep(kLockPollMs);
        }
      }
    } catch (const IoError&) {
      // No folder to lock (it is missing, or its lock name is not a file):
      // the slot goes on and its listing says what is wrong.
    }

    if (own_path.empty()) own_path = env.ExecutablePath();
    const bool self_slot =
        IsOwnExecutable(slot.install_directory + slot.program_name, own_path);
    if (!self_slot && !mode.dry_run) {
      env.KillProgram(slot.program_name);
      view.Log("終止 " + slot.program_name + " 執行中 ...");
    }

    // A dry run keeps both lists out of the install folder.
    std::optional<FreshTempDir> scratch;
    if (mode.dry_run) {
      FreshTempDir::RemoveLeftOver("tide-dry-run-");  // what a killed dry run left
      scratch.emplace("tide-dry-run-");
    }
    const std::string list_folder =
        scratch ? text::FromPath(scratch->path()) + kLocalSeparator : slot.install_directory;
    const std::string local_list = list_folder + "local_" + slot.check_file;
    const std::string published_list = list_folder + slot.check_file;
    in_hand = SlotInHand{&slot, !self_slot && !mode.dry_run, local_list, published_list, {}};
    if (!mode.dry_run) {
      // A move pass a killed run left half done is finished (or undone)
      // before anything else reads the folder: its part files are needed.
      const JournalOutcome pass = FinishInterruptedPass(slot.install_directory);
      if (pass == JournalOutcome::kStuck) {
        view.Log(kPassStuckLine);
        close_record(SlotOutcome::kAbandoned, kStepJournal);
        ++outcome.abandoned_slots;
        continue;
      }
      if (pass != JournalOutcome::kNone) {
        view.Log(pass == JournalOutcome::kCompleted ? kPassCompletedLine : kPassUndoneLine);
      }
      // What an interrupted run left (part files, aside copies it recorded)
      // is the updater's own; the program no longer holds any of it.
      RemoveStaleWorkingFiles(slot.install_directory);
      // So is a killed run's copy of the published list; a slot that
      // installs only whole releases leaves nothing of a run behind.
      if (slot.whole_release) RemoveQuietly(published_list);
    }
    view.Log("產生 local_" + slot.check_file + " 稽核列表");
    if (!WriteLocalList(slot, local_list)) {
      // Without a list of the installed files nothing can be compared.
      view.Log("無法產生 local_" + slot.check_file + " 稽核列表");
      close_record(SlotOutcome::kAbandoned, kStepLocalList);
      ++outcome.abandoned_slots;
      continue;
    }

    FtpClient client;
    client.SetObserver(&observer);
    client.SetTls(slot.tls);
    client.SetDialogueObserver(mode.dialogue);
    const char* failed_step = kStepConnect;
    const std::optional<ServedRelease> served =
        FetchFromServers(config, slot, folder_name, published_list, client, view, env,
                         transfer_size, failed_step);
    if (!served) {
      RemoveQuietly(local_list);
      close_record(SlotOutcome::kAbandoned, failed_step);
      ++outcome.abandoned_slots;
      continue;
    }
    record->server = served->server;
    const std::string& remote_root = served->remote_root;
    const std::optional<SlotRelease>& signed_release = served->signed_release;

    record->verified = signed_release.has_value();
    SlotOutcome slot_result = SlotOutcome::kUpToDate;
    view.Log("稽核簽章中 ...");
    if (GetFileMD5(text::ToPath(published_list)) == GetFileMD5(text::ToPath(local_list))) {
      view.Log("簽章吻合,無需更新 ...");
      // A dry run writes nothing, the state file included.
      if (signed_release && !mode.dry_run) {
        RecordSlotRelease(slot, config.release_state_file, *signed_release, view);
      }
    } else {
      view.Log("簽章不符合,即將進行更新 ...");
      SyncInput input;
      input.slot = &slot;
      input.program_folder_name = folder_name;
      input.remote_root = remote_root;
      input.ftp_U_or_W = config.settings.ftp_U_or_W;
      input.download_try_count = std::max(1, config.settings.download_try_count);
      input.attempt_pause_ms = std::max(0, config.settings.download_pause_ms);
      input.record = record;
      input.published_list = published_list;
      input.local_list = local_list;
      input.whole_release = slot.whole_release;
      if (signed_release) input.file_sha256 = &signed_release->file_sha256;
      if (mode.dry_run) {
        PlanSyncPass(input, client);
        slot_result = SlotOutcome::kPending;
      } else {
        input.running_counts = &in_hand.pass_counts;
        const SyncCounts counts =
            RunSyncPass(input, client, view, env, transfer_size);
        outcome.failed_files += counts.failed_files;
        outcome.updated_files += counts.updated_files;
        slot_result = counts.failed_files == 0 ? SlotOutcome::kUpdated
                                               : SlotOutcome::kPartlyUpdated;
        // Only a release installed whole is one to refuse going back from.
        if (signed_release && counts.failed_files == 0) {
          RecordSlotRelease(slot, config.release_state_file, *signed_release, view);
        }
      }
    }

    RemoveQuietly(local_list);
    RemoveQuietly(published_list);
    client.Disconnect();

    close_record(slot_result, "");
    if (!self_slot && !mode.dry_run) {
      env.StartProgram(slot.install_directory + slot.program_name);
      view.Log("啟動 " + slot.program_name + " 執行中 ...");
    }
  }
  in_hand = SlotInHand{};
}

}  // namespace

size_t FirstServerIndex(std::string_view machine_name, size_t server_count) {
  if (server_count <= 1) return 0;
  // A digest rather than a plain string hash: names of a fleet differ in a
  // digit or two, and every bit of the result must depend on all of them.
  Md5 md5;
  md5.Update(ToUpperAscii(machine_name));
  const Md5::Digest digest = md5.Final();
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
  return static_cast<size_t>(value % server_count);
}

std::string LockHeldLine(const std::string& install_directory, LockWait lock_wait) {
  return "另一個更新正在處理 " + install_directory +
         (lock_wait == LockWait::kWait ? ",等待其結束 ..." : ",放棄更新");
}

UpdateOutcome Check_Upgrade(const Config& config, RunView& view,
                            UpdaterEnvironment& env, bool final_wait,
                            const UpdateMode& mode) {
  UpdateOutcome outcome;
  int64_t transfer_size = 0;
  GaugeObserver observer(view, transfer_size);
  SlotInHand in_hand;
  try {
    RunSlots(config, view, env, mode, observer, transfer_size, outcome, in_hand);
  } catch (const Interrupted& e) {
    // Every installed file is whole (old or new), as after a failed file,
    // so the program is started again as then: the machine goes on working.
    outcome.interrupted_by = e.signal_number();
    outcome.downloaded_bytes = observer.total();
    outcome.failed_files += in_hand.pass_counts.failed_files;
    outcome.updated_files += in_hand.pass_counts.updated_files;
    if (in_hand.slot != nullptr) {
      outcome.interrupted_program = in_hand.slot->program_name;
      if (!in_hand.local_list.empty()) RemoveQuietly(in_hand.local_list);
      if (!in_hand.published_list.empty()) RemoveQuietly(in_hand.published_list);
      if (in_hand.program_stopped) {
        env.StartProgram(in_hand.slot->install_directory + in_hand.slot->program_name);
        view.Log("啟動 " + in_hand.slot->program_name + " 執行中 ...");
      }
    }
    return outcome;
  }
  outcome.downloaded_bytes = observer.total();
  // A run that gave up on a held folder did not finish its programs.
  if (outcome.locked_out) return outcome;
  view.Log("所有程式更新完成 !!!");
  if (final_wait) env.Sleep(std::max(0, config.settings.process_ok_wait));
  return outcome;
}

}  // namespace tide::updater
