#include "updater/update_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "common/release/audit_list.h"
#include "common/base/ascii.h"
#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/platform/fs.h"
#include "common/net/ftp_client.h"
#include "common/release/md5.h"
#include "common/platform/os.h"
#include "common/release/path_mapping.h"
#include "common/base/progress.h"
#include "common/release/working_names.h"
#include "common/net/tls_options.h"
#include "updater/signed_release.h"
#include "common/release/release_signature.h"
#include "updater/slot_effects.h"
#include "updater/staged_rollout.h"
#include "updater/sync_pass.h"
#include "updater/whole_release.h"
#include "common/base/text.h"

namespace tide::updater {

namespace {

namespace fs = std::filesystem;

// Why a published list is refused for its length: `size` bytes, or -1 when
// the server gave no size and sent more than the cap.
std::string ListOverCap(const std::string& check_file, int64_t size) {
  const std::string cap = std::to_string(kMaxPublishedListBytes) + "-byte (" +
                          std::to_string(kMaxPublishedListBytes >> 20) + " MiB) cap";
  return "the published list " + check_file +
         (size >= 0 ? " is " + std::to_string(size) + " bytes, over the " + cap
                    : " is longer than the " + cap) +
         " of a published list";
}

// Why a list fetched without a size failed, when it was cut at the cap;
// else empty.
std::string CutAtCap(const std::string& check_file, const std::string& list) {
  std::error_code ec;
  const uintmax_t got = fs::file_size(text::ToPath(list), ec);
  if (ec || got < static_cast<uintmax_t>(kMaxPublishedListBytes)) return "";
  return ListOverCap(check_file, -1);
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
  // Bytes other connections received for the run.
  void Add(int64_t bytes) { total_ += bytes; }

 private:
  RunView& view_;
  const int64_t& transfer_size_;
  int64_t moved_ = 0;
  int64_t total_ = 0;
};

// Writes the LocalAuditList of the slot's install directory into a fresh
// file. False when the list file cannot be created or written (a partly
// written one is removed; a folder in the way of creating it is left alone). A file that
// cannot be read (a socket, FIFO or device, a file held without sharing) is
// left out with a line naming it: its published line is then brought like a
// missing file's, and one odd file never stops the run.
bool WriteLocalList(const ProgramSlot& slot, const std::string& list_path, RunView& view) {
  try {
    // A link planted at the list's name is replaced, not written through.
    os::CreateFreshFile(list_path);
  } catch (const IoError&) {
    return false;
  }
  std::ofstream out(text::ToPath(list_path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  ListingNotes notes;
  notes.file_left_out = [&](const std::string& line_path, const std::string&) {
    view.Log("無法讀取 " + line_path + ",不列入 local_" + slot.check_file + " 稽核列表");
  };
  GetFileList(slot.install_directory, UpdaterLeaveOut(slot), out, LineBreakNames::kLeaveOut,
              &notes);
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

// What an interruption must undo in the slot under way: its list files
// (part files are the sync pass's own) and its stopped program.
struct SlotInHand {
  const ProgramSlot* slot = nullptr;
  bool program_stopped = false;
  std::string local_list;
  std::string published_list;
  SyncCounts pass_counts;  // of its sync pass so far
};

// A step that can end its slot returns the guarded step it was abandoned at
// (a kStep text), or nothing when the slot goes on.
using Abandoned = std::optional<const char*>;

// How a slot's steps ended.
struct SlotEnd {
  SlotOutcome outcome = SlotOutcome::kStopped;
  const char* abandoned_at = "";
  bool start_program = false;  // abandoned, yet its program runs again
};

// A slot's record, with what closing it needs: the slot's bytes and time.
class SlotClock {
 public:
  SlotClock(SlotRecord& record, const ProgramSlot& slot, const GaugeObserver& observer)
      : record_(record), observer_(observer), bytes_before_(observer.total()) {
    record_.program = slot.program_name;
    record_.server = slot.ftp_server;
  }
  SlotRecord& record() { return record_; }
  void Close(const SlotEnd& end) {
    record_.outcome = end.outcome;
    record_.abandoned_at = end.abandoned_at;
    record_.bytes = observer_.total() - bytes_before_;
    record_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  SlotRecord& record_;
  const GaugeObserver& observer_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const int64_t bytes_before_;
};

// What the steps of a slot under way share.
struct SlotWork {
  const ProgramSlot& slot;
  const std::string folder_name;  // GetMainDir of the install folder
  SlotRecord& record;
  const std::string local_list;
  const std::string published_list;
};

// The slots of one run, each as its steps. What changes the machine goes
// through `effects`, so that a dry run takes the same steps.
class SlotSteps {
 public:
  SlotSteps(const Config& config, RunView& view, UpdaterEnvironment& env,
            const UpdateMode& mode, SlotEffects& effects, GaugeObserver& observer,
            int64_t& transfer_size, UpdateOutcome& outcome, SlotInHand& in_hand)
      : config_(config), view_(view), env_(env), mode_(mode), effects_(effects),
        observer_(observer), transfer_size_(transfer_size), outcome_(outcome),
        in_hand_(in_hand) {}

  void RunSlots();

 private:
  bool RunSlot(const ProgramSlot& slot);
  bool StopProgram(const ProgramSlot& slot);
  SlotEnd UpdateFiles(const SlotWork& work);
  std::optional<SlotEnd> FinishInterruptedPass(const ProgramSlot& slot);
  Abandoned ListInstalledFiles(const SlotWork& work);
  std::optional<ServedRelease> FetchRelease(const SlotWork& work, FtpClient& client,
                                            const char*& failed_step);
  std::optional<ServedRelease> FetchFromServers(const SlotWork& work, FtpClient& client,
                                                const char*& failed_step);
  std::optional<ServedRelease> TryServer(const SlotWork& work, const std::string& server,
                                         FtpClient& client, const char*& failed_step);
  bool Connect(const ProgramSlot& slot, const std::string& server, FtpClient& client);
  bool EnterProgramFolder(const SlotWork& work, FtpClient& client);
  bool FetchPublishedList(const SlotWork& work, FtpClient& client);
  bool HeldBack(const SlotWork& work, FtpClient& client, const ServedRelease& served);
  bool ListsMatch(const SlotWork& work);
  SlotOutcome BringUpToDate(const SlotWork& work, FtpClient& client,
                            const ServedRelease& served);
  void RecordRelease(const SlotWork& work, const ServedRelease& served, SlotOutcome result);
  void CleanUp(const SlotWork& work, FtpClient& client);

  const Config& config_;
  RunView& view_;
  UpdaterEnvironment& env_;
  const UpdateMode& mode_;
  SlotEffects& effects_;
  GaugeObserver& observer_;
  int64_t& transfer_size_;
  UpdateOutcome& outcome_;
  SlotInHand& in_hand_;
  std::string own_path_;  // asked for once a slot needs it
};

void SlotSteps::RunSlots() {
  for (int s = 0; s < config_.slot_count; ++s) {
    in_hand_ = SlotInHand{};
    ThrowIfInterrupted();
    view_.SetGauge(0);
    if (!RunSlot(config_.slots[s])) return;
  }
  in_hand_ = SlotInHand{};
  // A request that came while no step looked (the last slot's move pass,
  // which is not cut) still ends the run as asked.
  ThrowIfInterrupted();
}

// One slot, step by step. False when the run ends with it: another run held
// the folder and this one gives up (nothing else of the slot is done, its
// record is left as it began).
bool SlotSteps::RunSlot(const ProgramSlot& slot) {
  const std::string folder_name = GetMainDir(slot.install_directory, kLocalSeparator);
  if (folder_name.empty()) return true;  // passed over without a line
  SlotRecord unkept;
  SlotClock clock(mode_.records != nullptr ? mode_.records->emplace_back() : unkept, slot,
                  observer_);
  view_.Log("");
  // One run per install folder: a second one would fight over its files.
  const std::optional<FolderHold> hold = effects_.LockFolder(slot);
  if (!hold) {
    outcome_.locked_out = true;
    return false;
  }
  if (hold->refused) {  // nothing touched, the program not stopped
    clock.Close({SlotOutcome::kAbandoned, kStepLock});
    ++outcome_.abandoned_slots;
    return true;
  }
  const bool stopped = StopProgram(slot);
  const ListFolder lists = effects_.MakeListFolder(slot);
  const SlotWork work{slot, folder_name, clock.record(), lists.path + "local_" + slot.check_file,
                      lists.path + slot.check_file};
  in_hand_ = SlotInHand{&slot, stopped, work.local_list, work.published_list, {}};
  const SlotEnd end = UpdateFiles(work);
  clock.Close(end);
  if (end.outcome == SlotOutcome::kAbandoned) {
    ++outcome_.abandoned_slots;
    // Its program stays stopped, unless only a journal the run could not
    // take up stopped the slot and the files are one release.
    if (!end.start_program) return true;
  }
  if (stopped) effects_.StartProgram(slot);
  return true;
}

// Ends the slot's program, unless it is the updater itself. Whether it was
// ended, and so is started again.
bool SlotSteps::StopProgram(const ProgramSlot& slot) {
  if (own_path_.empty()) own_path_ = env_.ExecutablePath();
  if (IsOwnExecutable(slot.install_directory + slot.program_name, own_path_)) return false;
  return effects_.StopProgram(slot);
}

// The steps from what a killed run left to the clean-up.
SlotEnd SlotSteps::UpdateFiles(const SlotWork& work) {
  if (const std::optional<SlotEnd> end = FinishInterruptedPass(work.slot)) return *end;
  effects_.RemoveStaleWorkingFiles(work.slot, work.published_list);
  if (const Abandoned at = ListInstalledFiles(work)) return {SlotOutcome::kAbandoned, *at};
  FtpClient client;
  const char* failed_step = kStepConnect;
  const std::optional<ServedRelease> served = FetchRelease(work, client, failed_step);
  if (!served) return {SlotOutcome::kAbandoned, failed_step};
  if (HeldBack(work, client, *served)) {
    CleanUp(work, client);
    return {SlotOutcome::kUpToDate};
  }
  const SlotOutcome result =
      ListsMatch(work) ? SlotOutcome::kUpToDate : BringUpToDate(work, client, *served);
  RecordRelease(work, *served, result);
  CleanUp(work, client);
  // Only a pass that left a mix abandons the slot this late.
  return {result, result == SlotOutcome::kAbandoned ? kStepJournal : ""};
}

// A move pass a killed run left half done is finished (or undone) before
// anything else reads the folder: its part files are needed. A pass that
// can be neither ends the slot; its program runs again only on one release.
std::optional<SlotEnd> SlotSteps::FinishInterruptedPass(const ProgramSlot& slot) {
  const JournalOutcome pass = effects_.FinishInterruptedPass(slot);
  if (Stuck(pass)) {
    view_.Log(kPassStuckLine);
    if (pass == JournalOutcome::kUnreadable || pass == JournalOutcome::kUnreadableWhole) {
      view_.Log(kJournalUnreadableLine + slot.install_directory + kJournalName);
    }
    if (!LeftWhole(pass)) view_.Log(kMixLeftStoppedLine);
    return SlotEnd{SlotOutcome::kAbandoned, kStepJournal, LeftWhole(pass)};
  }
  if (pass != JournalOutcome::kNone) {
    view_.Log(pass == JournalOutcome::kCompleted ? kPassCompletedLine : kPassUndoneLine);
  }
  return std::nullopt;
}

// Without a list of the installed files nothing can be compared.
Abandoned SlotSteps::ListInstalledFiles(const SlotWork& work) {
  view_.Log("產生 local_" + work.slot.check_file + " 稽核列表");
  if (WriteLocalList(work.slot, work.local_list, view_)) return std::nullopt;
  view_.Log("無法產生 local_" + work.slot.check_file + " 稽核列表");
  return kStepLocalList;
}

// The published release, fetched and verified from the slot's servers in
// turn. Nothing when none served it: the local list is then removed and
// `failed_step` names where the last server failed.
std::optional<ServedRelease> SlotSteps::FetchRelease(const SlotWork& work, FtpClient& client,
                                                     const char*& failed_step) {
  client.SetObserver(&observer_);
  client.SetTls(work.slot.tls);
  client.SetDialogueObserver(mode_.dialogue);
  std::optional<ServedRelease> served = FetchFromServers(work, client, failed_step);
  if (!served) {
    RemoveQuietly(work.local_list);
    return std::nullopt;
  }
  work.record.server = served->server;
  work.record.reason.clear();  // an earlier server's
  work.record.verified = served->signed_release.has_value();
  return served;
}

// Tries the slot's servers in turn, from the one this machine starts at,
// through the guarded steps: connect and log in, the remote program folder,
// the published list and, for a signed slot, its signature. Each step logs
// its lines as for a slot of one server; a server that fails one is left (the
// partial list removed, the connection closed) and the next one is tried.
// Returns with `client` in the remote program folder and the published list
// fetched, or nothing when no server served the release; `failed_step` then
// names the step the last server failed at.
std::optional<ServedRelease> SlotSteps::FetchFromServers(const SlotWork& work,
                                                         FtpClient& client,
                                                         const char*& failed_step) {
  const std::vector<std::string> servers = SplitServerList(work.slot.ftp_server);
  const size_t first =
      servers.size() > 1 ? FirstServerIndex(env_.MachineName(), servers.size()) : 0;
  failed_step = kStepConnect;
  for (size_t tried = 0; tried < servers.size(); ++tried) {
    const std::string& server = servers[(first + tried) % servers.size()];
    if (std::optional<ServedRelease> served = TryServer(work, server, client, failed_step)) {
      return served;
    }
  }
  return std::nullopt;
}

// One server through the guarded steps; nothing, with `failed_step` set and
// the server left, when it fails one.
std::optional<ServedRelease> SlotSteps::TryServer(const SlotWork& work,
                                                  const std::string& server,
                                                  FtpClient& client, const char*& failed_step) {
  if (!Connect(work.slot, server, client)) {
    failed_step = kStepConnect;
    return std::nullopt;
  }
  ServedRelease served;
  served.server = server;
  served.remote_root = client.Pwd();
  if (!EnterProgramFolder(work, client)) {
    client.Disconnect();
    failed_step = kStepRemoteFolder;
    return std::nullopt;
  }
  if (!FetchPublishedList(work, client)) {
    RemoveQuietly(work.published_list);
    client.Disconnect();
    failed_step = kStepPublishedList;
    return std::nullopt;
  }
  // A signed slot trusts nothing it fetched until the release verifies; a
  // mirror serving a release that does not (or an older one) is passed over
  // like one down.
  if (!work.slot.public_key.empty()) {
    served.signed_release =
        FetchAndVerifySignature(client, work.slot, config_.release_state_file,
                                work.published_list, UtcTimestampOf(env_.Now()), view_,
                                transfer_size_);
    if (!served.signed_release) {
      RemoveQuietly(work.published_list);
      client.Disconnect();
      failed_step = kStepSignature;
      return std::nullopt;
    }
  }
  return served;
}

// Guarded step: connect and log in.
bool SlotSteps::Connect(const ProgramSlot& slot, const std::string& server, FtpClient& client) {
  try {
    view_.Log("連接 FTP Server " + server);
    client.Connect(server, slot.ftp_user, slot.ftp_password, FtpClient::kConnectTimeout);
    return true;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    view_.Log("FTP Server " + server + " 連線失敗");
    view_.ConnectFailed(server, e.what());
    return false;
  }
}

// Guarded step: the remote program folder, named relative to the login's.
bool SlotSteps::EnterProgramFolder(const SlotWork& work, FtpClient& client) {
  try {
    view_.Log("變更主機端目錄至 " + work.folder_name);
    client.Cwd(work.folder_name);
    return true;
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    view_.Log("無法變更主機端目錄至 " + work.folder_name);
    return false;
  }
}

// Guarded step: the published list, into its copy.
bool SlotSteps::FetchPublishedList(const SlotWork& work, FtpClient& client) {
  const std::string& check_file = work.slot.check_file;
  std::string over_cap;
  try {
    // Kept unchecked: a server without SIZE (-1) only leaves the gauge at 0.
    transfer_size_ = client.Size(check_file);
    view_.Log("取得 " + check_file + " 稽核列表");
    if (transfer_size_ > kMaxPublishedListBytes) {
      over_cap = ListOverCap(check_file, transfer_size_);
      throw IoError(over_cap);
    }
    os::CreateFreshFile(work.published_list);
    view_.TransferFile(check_file);
    client.Download(check_file, work.published_list, /*overwrite=*/true, /*resume=*/false,
                    transfer_size_ >= 0 ? transfer_size_ : kMaxPublishedListBytes,
                    kReleaseTextWithin);
    return true;
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    if (over_cap.empty() && transfer_size_ < 0) over_cap = CutAtCap(check_file, work.published_list);
    view_.Log("無法取得 " + check_file + " 稽核列表");
    if (!over_cap.empty()) {
      view_.SlotStepFailed(over_cap);
      work.record.reason = over_cap;
    }
    return false;
  }
}

// A staged release this machine is not in the share of: the slot keeps
// what it has (nothing recorded, nothing fetched).
bool SlotSteps::HeldBack(const SlotWork& work, FtpClient& client, const ServedRelease& served) {
  RolloutQuestion question;
  question.slot = &work.slot;
  question.state_file = config_.release_state_file;
  question.local_list = work.local_list;
  question.published_list = work.published_list;
  if (served.signed_release) question.signed_release = &*served.signed_release;
  question.ignore_rollout = mode_.ignore_rollout || config_.settings.ignore_rollout;
  const std::optional<int> share = HeldByRollout(question, client, view_);
  if (!share) return false;
  work.record.reason = kReasonRollout;
  work.record.rollout_percent = *share;
  return true;
}

// Whether the published list is the installed one, by their digests.
bool SlotSteps::ListsMatch(const SlotWork& work) {
  view_.Log("稽核簽章中 ...");
  if (GetFileMD5(text::ToPath(work.published_list)) ==
      GetFileMD5(text::ToPath(work.local_list))) {
    view_.Log("簽章吻合,無需更新 ...");
    return true;
  }
  view_.Log("簽章不符合,即將進行更新 ...");
  return false;
}

// Brings the changed files up to date, or plans it.
SlotOutcome SlotSteps::BringUpToDate(const SlotWork& work, FtpClient& client,
                                     const ServedRelease& served) {
  SyncInput input;
  input.slot = &work.slot;
  input.program_folder_name = work.folder_name;
  input.remote_root = served.remote_root;
  input.ftp_U_or_W = config_.settings.ftp_U_or_W;
  input.download_try_count = std::max(1, config_.settings.download_try_count);
  input.attempt_pause_ms = std::max(0, config_.settings.download_pause_ms);
  input.record = &work.record;
  input.published_list = work.published_list;
  input.local_list = work.local_list;
  input.whole_release = work.slot.whole_release;
  input.transfers = config_.settings.transfers;
  input.helper_login = {served.server, work.slot.ftp_user, work.slot.ftp_password,
                        work.slot.tls};
  input.add_bytes = [this](int64_t bytes) { observer_.Add(bytes); };
  if (served.signed_release) input.file_sha256 = &served.signed_release->file_sha256;
  input.running_counts = &in_hand_.pass_counts;
  if (mode_.records != nullptr) RecordLocalOnlyFiles(input);
  const FilesBrought brought = effects_.BringUpToDate(input, client);
  outcome_.failed_files += brought.counts.failed_files;
  outcome_.updated_files += brought.counts.updated_files;
  return brought.outcome;
}

// A signed slot's release, once it is installed whole: only such a release
// is one to refuse going back from.
void SlotSteps::RecordRelease(const SlotWork& work, const ServedRelease& served,
                              SlotOutcome result) {
  if (!served.signed_release) return;
  if (result != SlotOutcome::kUpToDate && result != SlotOutcome::kUpdated) return;
  effects_.RecordRelease(work.slot, *served.signed_release);
}

void SlotSteps::CleanUp(const SlotWork& work, FtpClient& client) {
  RemoveQuietly(work.local_list);
  RemoveQuietly(work.published_list);
  client.Disconnect();
}

// An interruption stopped the run. Every installed file is whole (old or
// new), as after a failed file, so the slot under way loses its list files
// and its stopped program is started again as then: the machine goes on
// working.
void LeaveInterruptedSlot(const SlotInHand& in_hand, SlotEffects& effects,
                          UpdateOutcome& outcome) {
  outcome.failed_files += in_hand.pass_counts.failed_files;
  outcome.updated_files += in_hand.pass_counts.updated_files;
  if (in_hand.slot == nullptr) return;
  outcome.interrupted_program = in_hand.slot->program_name;
  if (!in_hand.local_list.empty()) RemoveQuietly(in_hand.local_list);
  if (!in_hand.published_list.empty()) RemoveQuietly(in_hand.published_list);
  if (in_hand.program_stopped) effects.StartProgram(*in_hand.slot);
}

// A failure no step handles stops the run. A whole-release slot's program
// is started again first, when no move pass stands in its folder: its
// files are then its old release, as after a failed file.
void LeaveFailedSlot(const SlotInHand& in_hand, SlotEffects& effects) {
  if (in_hand.slot == nullptr || !in_hand.program_stopped || !in_hand.slot->whole_release) return;
  if (PassUnderWay(in_hand.slot->install_directory)) return;
  if (!in_hand.local_list.empty()) RemoveQuietly(in_hand.local_list);
  if (!in_hand.published_list.empty()) RemoveQuietly(in_hand.published_list);
  effects.StartProgram(*in_hand.slot);
}

// The one place the mode picks how the steps reach the machine.
std::unique_ptr<SlotEffects> MakeEffects(const Config& config, RunView& view,
                                         UpdaterEnvironment& env, const UpdateMode& mode,
                                         int64_t& transfer_size) {
  if (mode.dry_run) return std::make_unique<DryRunSlotEffects>();
  std::vector<std::string> install_directories;
  for (int s = 0; s < config.slot_count; ++s) {
    install_directories.push_back(config.slots[s].install_directory);
  }
  return std::make_unique<RealSlotEffects>(view, env, mode.lock_wait, config.release_state_file,
                                           transfer_size, std::move(install_directories));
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
  const std::unique_ptr<SlotEffects> effects = MakeEffects(config, view, env, mode, transfer_size);
  SlotInHand in_hand;
  try {
    SlotSteps(config, view, env, mode, *effects, observer, transfer_size, outcome, in_hand)
        .RunSlots();
  } catch (const Interrupted& e) {
    outcome.interrupted_by = e.signal_number();
    outcome.downloaded_bytes = observer.total();
    LeaveInterruptedSlot(in_hand, *effects, outcome);
    return outcome;
  } catch (...) {
    try {
      LeaveFailedSlot(in_hand, *effects);
    } catch (...) {
      // The run's own failure is the one to report.
    }
    throw;
  }
  outcome.downloaded_bytes = observer.total();
  // A run that gave up on a held folder did not finish its programs.
  if (outcome.locked_out) return outcome;
  view.Log("所有程式更新完成 !!!");
  if (final_wait) env.Sleep(std::max(0, config.settings.process_ok_wait));
  return outcome;
}

}  // namespace tide::updater
