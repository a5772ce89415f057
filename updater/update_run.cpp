#include "updater/update_run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <system_error>

#include "common/release/audit_list.h"
#include "common/base/ascii.h"
#include "common/base/errors.h"
#include "common/platform/fs.h"
#include "common/net/ftp_client.h"
#include "common/release/md5.h"
#include "common/platform/os.h"
#include "common/release/path_mapping.h"
#include "common/base/progress.h"
#include "common/net/tls_options.h"
#include "updater/signed_release.h"
#include "updater/sync_pass.h"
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
  std::string remote_root;
  // A signed slot's verified SHA-256 per published line.
  std::optional<std::vector<std::string>> file_sha256;
};

// Tries the slot's servers in turn, from the one this machine starts at,
// through the guarded steps: connect and log in, the remote program folder,
// the published list and, for a signed slot, its signature. Each step logs
// its lines as for a slot of one server; a server that fails one is left (the
// partial list removed, the connection closed) and the next one is tried.
// Returns with `client` in the remote program folder and the published list
// fetched, or nothing when no server served the release.
std::optional<ServedRelease> FetchFromServers(
    const ProgramSlot& slot, const std::string& folder_name,
    const std::string& published_list, FtpClient& client, RunView& view,
    UpdaterEnvironment& env, int64_t& transfer_size) {
  const std::vector<std::string> servers = SplitServerList(slot.ftp_server);
  const size_t first =
      servers.size() > 1 ? FirstServerIndex(env.MachineName(), servers.size()) : 0;
  for (size_t tried = 0; tried < servers.size(); ++tried) {
    const std::string& server = servers[(first + tried) % servers.size()];
    try {
      view.Log("連接 FTP Server " + server);
      client.Connect(server, slot.ftp_user, slot.ftp_password,
                     FtpClient::kConnectTimeout);
    } catch (const std::exception& e) {
      view.Log("FTP Server " + server + " 連線失敗");
      view.ConnectFailed(server, e.what());
      continue;
    }

    ServedRelease served;
    served.remote_root = client.Pwd();

    try {
      view.Log("變更主機端目錄至 " + folder_name);
      client.Cwd(folder_name);
    } catch (...) {
      view.Log("無法變更主機端目錄至 " + folder_name);
      client.Disconnect();
      continue;
    }

    try {
      // Kept unchecked: a server without SIZE (-1) only leaves the gauge at 0.
      transfer_size = client.Size(slot.check_file);
      view.Log("取得 " + slot.check_file + " 稽核列表");
      os::CreateFreshFile(published_list);
      view.TransferFile(slot.check_file);
      client.Download(slot.check_file, published_list, /*overwrite=*/true,
                      /*resume=*/false, transfer_size);
    } catch (...) {
      view.Log("無法取得 " + slot.check_file + " 稽核列表");
      RemoveQuietly(published_list);
      client.Disconnect();
      continue;
    }

    // A signed slot trusts nothing it fetched until the release verifies; a
    // mirror serving a release that does not is passed over like one down.
    if (!slot.public_key.empty()) {
      served.file_sha256 = FetchAndVerifySignature(client, slot, published_list,
                                                   view, transfer_size);
      if (!served.file_sha256) {
        RemoveQuietly(published_list);
        client.Disconnect();
        continue;
      }
    }
    return served;
  }
  return std::nullopt;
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

UpdateOutcome Check_Upgrade(const Config& config, RunView& view,
                            UpdaterEnvironment& env, bool final_wait) {
  UpdateOutcome outcome;
  int64_t transfer_size = 0;
  GaugeObserver observer(view, transfer_size);
  std::string own_path;  // asked for once a slot needs it

  for (int s = 0; s < config.slot_count; ++s) {
    const ProgramSlot& slot = config.slots[s];
    view.SetGauge(0);
    const std::string folder_name =
        GetMainDir(slot.install_directory, kLocalSeparator);
    if (folder_name.empty()) continue;
    view.Log("");

    if (own_path.empty()) own_path = env.ExecutablePath();
    const bool self_slot =
        IsOwnExecutable(slot.install_directory + slot.program_name, own_path);
    if (!self_slot) {
      env.KillProgram(slot.program_name);
      view.Log("終止 " + slot.program_name + " 執行中 ...");
    }

    const std::string local_list =
        slot.install_directory + "local_" + slot.check_file;
    const std::string published_list = slot.install_directory + slot.check_file;
    // Files an earlier run renamed aside (Windows) are not the program's.
    os::RemoveAsideFiles(slot.install_directory);
    view.Log("產生 local_" + slot.check_file + " 稽核列表");
    if (!WriteLocalList(slot, local_list)) {
      // Without a list of the installed files nothing can be compared.
      view.Log("無法產生 local_" + slot.check_file + " 稽核列表");
      ++outcome.abandoned_slots;
      continue;
    }

    FtpClient client;
    client.SetObserver(&observer);
    client.SetTls(slot.tls);
    const std::optional<ServedRelease> served = FetchFromServers(
        slot, folder_name, published_list, client, view, env, transfer_size);
    if (!served) {
      RemoveQuietly(local_list);
      ++outcome.abandoned_slots;
      continue;
    }
    const std::string& remote_root = served->remote_root;
    const std::optional<std::vector<std::string>>& file_sha256 = served->file_sha256;

    view.Log("稽核簽章中 ...");
    if (GetFileMD5(text::ToPath(published_list)) == GetFileMD5(text::ToPath(local_list))) {
      view.Log("簽章吻合,無需更新 ...");
    } else {
      view.Log("簽章不符合,即將進行更新 ...");
      SyncInput input;
      input.slot = &slot;
      input.program_folder_name = folder_name;
      input.remote_root = remote_root;
      input.ftp_U_or_W = config.settings.ftp_U_or_W;
      input.download_try_count = std::max(1, config.settings.download_try_count);
      input.published_list = published_list;
      input.local_list = local_list;
      if (file_sha256) input.file_sha256 = &*file_sha256;
      const SyncCounts counts =
          RunSyncPass(input, client, view, env, transfer_size);
      outcome.failed_files += counts.failed_files;
      outcome.updated_files += counts.updated_files;
    }

    RemoveQuietly(local_list);
    RemoveQuietly(published_list);
    client.Disconnect();

    if (!self_slot) {
      env.StartProgram(slot.install_directory + slot.program_name);
      view.Log("啟動 " + slot.program_name + " 執行中 ...");
    }
  }

  outcome.downloaded_bytes = observer.total();
  view.Log("所有程式更新完成 !!!");
  if (final_wait) env.Sleep(std::max(0, config.settings.process_ok_wait));
  return outcome;
}

}  // namespace tide::updater
