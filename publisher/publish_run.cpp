#include "publisher/publish_run.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/release/audit_list.h"
#include "common/release/config.h"
#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/net/ftp_client.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/platform/os.h"
#include "common/release/path_mapping.h"
#include "common/base/progress.h"
#include "common/base/text.h"
#include "common/net/tls_options.h"
#include "common/release/release_signature.h"

namespace tide::publisher {
namespace {

constexpr char kNoSourceLine[] = "請按選擇主執行檔按鈕進行選取 ...";
constexpr char kNoHostLine[] = "請輸入 FTP 主機 IP ...";
constexpr char kNoUserLine[] = "請輸入 FTP 主機用戶帳號 ...";
constexpr char kGeneratingLine[] = "產生稽核檔中 ...";
// The .sig of a signed release is made in a fresh folder of this prefix.
constexpr char kSigDirPrefix[] = "tide-sig-";
constexpr char kConnectingPrefix[] = "連接 FTP 主機 ";
constexpr char kConnectFailedPrefix[] = "FTP 主機 ";
constexpr char kConnectFailedSuffix[] = " 連線失敗";
constexpr char kFolderPrefix[] = "變更主機端目錄至 ";
constexpr char kUploadMark[] = "上傳 (";
constexpr char kUploadFailedPrefix[] = "上傳 ";
constexpr char kUploadFailedSuffix[] = " 失敗";
constexpr char kCompletedLine[] = "所有程式上傳完成 !!!";

constexpr char kSignKeyRefusedPrefix[] = "無法使用簽署金鑰: ";
constexpr char kSigningFailedPrefix[] = "無法產生 ";
constexpr char kSigningFailedSuffix[] = " 數位簽章";

constexpr int kListSettleMs = 2000;
constexpr int kAttemptPauseMs = 200;

// Signing failed after the AuditList was written: the run ends like a failed
// connection, with its own line.
class SigningFailed : public Error {
 public:
  using Error::Error;
};

class SystemPublisherEnvironment : public PublisherEnvironment {
 public:
  void Sleep(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

// Turns the client's transfer events into gauge values. The transfer size of
// an upload is the whole local file, announced when the transfer begins.
class GaugeObserver : public TransferObserver {
 public:
  explicit GaugeObserver(RunView& view) : view_(view) {}
  void WorkBegin(int64_t count_max) override {
    view_.SetGauge(0);
    transfer_size_ = count_max;
    moved_ = 0;
    view_.TransferProgress(0, transfer_size_, false);
  }
  void Work(int64_t count) override {
    view_.SetGauge(Percentage(count, transfer_size_));
    moved_ = count;
    view_.TransferProgress(count, transfer_size_, false);
  }
  void WorkEnd() override {
    view_.SetGauge(100);
    view_.TransferProgress(moved_, transfer_size_, true);
    total_ += moved_;
  }
  int64_t total() const { return total_; }

 private:
  int64_t total_ = 0;
  RunView& view_;
  int64_t transfer_size_ = 0;
  int64_t moved_ = 0;
};

void LogConfigurationLines(const PublishInput& input, const std::string& host,
                           const std::string& user,
                           const std::optional<Ed25519PublicKey>& public_key,
                           RunView& view) {
  const SourceSelection& source = input.source;
  view.Log("N 請自行修改為 0 ~ " + std::to_string(kMaxSlots - 1) +
           " ,請剪貼下列設定至 INI 檔,[Tide_Pull] 節區中");
  view.Log("");
  view.Log("install_directory_N =" + source.source_folder);
  view.Log("program_name_N =" + source.main_executable_name);
  view.Log("check_file_N =" + source.audit_list_name);
  view.Log("skip_file_N =" + source.skip_name);
  view.Log("ftp_server_N =" + host);
  view.Log("ftp_user_N =" + user);
  // The password is never shown: the operator types it into the file.
  view.Log("ftp_password_N =");
  if (public_key) view.Log("public_key_N =" + FormatPublicKey(*public_key));
  if (input.tls.required) view.Log("ftp_tls_N =1");
  if (!input.tls.fingerprint.empty()) {
    const std::string canonical = NormalizeFingerprint(input.tls.fingerprint);
    view.Log("ftp_tls_fingerprint_N =" +
             (canonical.empty() ? input.tls.fingerprint : canonical));
  }
  view.Log("");
}

void WriteAuditList(const SourceSelection& source,
                    const std::filesystem::path& list_file) {
  std::ofstream out(list_file, std::ios::binary | std::ios::trunc);
  if (!out) throw IoError("cannot create " + text::FromPath(list_file));
  GetFileList(source.source_folder,
              PublisherLeaveOut(source.audit_list_name, source.skip_name), out);
  out.close();
  if (!out) throw IoError("cannot write " + text::FromPath(list_file));
}

// Creates `remote_directory` one level at a time below the remote root, so a
// file whose folders are all new still finds its directory. Each MKD may fail
// (the folder exists) without consequence.
void MakeRemoteDirectories(FtpClient& client, const std::string& remote_directory,
                           size_t root_length, char server_separator) {
  for (size_t pos = root_length; pos < remote_directory.size(); ++pos) {
    if (remote_directory[pos] != server_separator) continue;
    const std::string_view below_root =
        std::string_view(remote_directory).substr(root_length, pos - root_length);
    if (below_root.find_first_not_of(server_separator) == std::string_view::npos)
      continue;  // nothing below the root yet: "/pub/" or "//"
    try {
      client.Mkd(remote_directory.substr(0, pos + 1));
    } catch (const Error&) {
    }
  }
}

// Up to `tries` uploads of `local` as `remote`, each after the gauge is reset
// and the fixed pause. `attempt_line` (if not empty) is logged before each
// attempt; `failed_line` after each failed one; `display_name` names the
// transfer to the view. True when one succeeded.
bool UploadWithRetries(FtpClient& client, const std::string& local,
                       const std::string& remote, const std::string& display_name,
                       int tries,
                       const std::string& attempt_line,
                       const std::string& failed_line, RunView& view,
                       PublisherEnvironment& env) {
  for (int attempt = 1; attempt <= tries; ++attempt) {
    view.SetGauge(0);
    env.Sleep(kAttemptPauseMs);
    try {
      if (!attempt_line.empty()) view.Log(attempt_line);
      view.TransferFile(display_name);
      client.Upload(local, remote);
      return true;
    } catch (const Error&) {
      view.Log(failed_line);
    }
  }
  return false;
}

}  // namespace

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

PublisherEnvironment& SystemEnvironment() {
  static SystemPublisherEnvironment environment;
  return environment;
}

std::string SignKeyBesideExecutable() {
  namespace fs = std::filesystem;
  const fs::path key = text::ToPath(os::ExecutablePath()).parent_path() / kSignKeyFileName;
  std::error_code ec;
  return fs::exists(fs::symlink_status(key, ec)) ? text::FromPath(key) : std::string();
}

PublishInput MakePublishInput(bool source_accepted, const SourceSelection& source,
                              std::string_view host, std::string_view user,
                              std::string_view password, const Config& config) {
  PublishInput input;
  input.source_accepted = source_accepted;
  input.source = source;
  input.host = Trim(host);
  input.user = Trim(user);
  input.password = Trim(password);
  input.ftp_U_or_W = config.settings.ftp_U_or_W;
  input.download_try_count = config.settings.download_try_count;
  input.tls = config.publisher_tls;
  input.sign_key_file = SignKeyBesideExecutable();
  return input;
}

namespace {

// What a run prepares once, before it connects: the AuditList in the source
// folder and, for a signed release, its .sig in a folder of its own.
struct PreparedRelease {
  std::string program_folder_name;
  std::filesystem::path list_file;
  bool signed_release = false;
  std::string sig_name;
  std::optional<FreshTempDir> sig_dir;
  std::filesystem::path sig_file;
  int tries = 1;
};

// Connects to `host` and uploads every listed file, then the AuditList and
// its .sig. A failure before the login completes is logged with the
// connection failure line and returns kConnectFailed; a failure after it,
// outside the upload attempts, is thrown once the connection is closed.
PublishResult UploadRelease(const PublishInput& input, const PreparedRelease& release,
                            const std::string& host, const std::string& user,
                            RunView& view, PublisherEnvironment& env) {
  PublishResult result;
  const SourceSelection& source = input.source;
  GaugeObserver observer(view);  // outlives the client that calls it
  FtpClient client;
  client.SetObserver(&observer);
  client.SetTls(input.tls);
  client.SetDialogueObserver(input.dialogue);
  PublishRecord unkept;
  PublishRecord& record = input.record != nullptr ? *input.record : unkept;
  // Notes one file's outcome (and the bytes sent so far) for the record.
  auto note = [&](const std::string& name, const std::string& local, bool sent) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(text::ToPath(local), ec);
    (sent ? record.uploaded : record.failed)
        .push_back({name, ec ? -1 : static_cast<int64_t>(size)});
    record.bytes = observer.total();
  };
  try {
    view.Log(kConnectingPrefix + host);
    client.Connect(host, user, input.password, FtpClient::kConnectTimeout);
  } catch (const std::exception& e) {
    view.Log(kConnectFailedPrefix + host + kConnectFailedSuffix);
    view.ConnectFailed(host, e.what());
    result.outcome = PublishOutcome::kConnectFailed;
    return result;
  }

  // From here a failure outside the upload attempts stops the run; the
  // connection is closed before the failure reaches the caller.
  try {
    const std::string& program_folder_name = release.program_folder_name;
    const int tries = release.tries;
    const std::string remote_root = client.Pwd();
    const char server_separator = input.ftp_U_or_W == 0 ? '\\' : '/';
    try {
      client.Mkd(program_folder_name);
    } catch (const Error&) {
    }
    client.Cwd(program_folder_name);
    view.Log(kFolderPrefix + program_folder_name);

    const std::vector<std::string> lines = LoadListLines(release.list_file);
    const size_t n = lines.size();
    // The whole upload, for a front end that shows it; the files are here.
    int64_t plan_bytes = 0;
    for (const std::string& line : lines) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(
          text::ToPath(std::string(SplitAuditLine(line).path)), ec);
      if (!ec) plan_bytes += static_cast<int64_t>(size);
    }
    view.TransferPlan(static_cast<int>(n), plan_bytes);
    std::string previous_directory;
    for (size_t i = 1; i <= n; ++i) {
      client.Noop();
      const std::string path_field(SplitAuditLine(lines[i - 1]).path);
      const std::string display_name =
          DisplayName(path_field, source.source_folder, program_folder_name,
                      kLocalSeparator);
      const RemoteLocation location = Get_Uri(
          display_name, remote_root, input.ftp_U_or_W, kLocalSeparator);
      // Only files of the source folder are sent: a line changed or split
      // since the walk wrote it must not upload some other local file.
      if (!IsAcceptedLocalDestination(path_field, source.source_folder)) {
        view.Log(kUploadFailedPrefix + location.file_name + kUploadFailedSuffix);
        ++result.failed_uploads;
        note(display_name, path_field, false);
        continue;
      }
      if (location.directory != previous_directory) {
        MakeRemoteDirectories(client, location.directory, remote_root.size(),
                              server_separator);
        client.Cwd(location.directory);
        previous_directory = location.directory;
      }
      const std::string attempt_line = display_name + "\t" + kUploadMark +
                                       std::to_string(i) + "/" +
                                       std::to_string(n) + ")";
      const bool sent = UploadWithRetries(
          client, path_field, location.directory + location.file_name,
          display_name, tries, attempt_line,
          kUploadFailedPrefix + location.file_name + kUploadFailedSuffix,
          view, env);
      if (!sent) ++result.failed_uploads;
      note(display_name, path_field, sent);
    }

    view.TransferPlan(0, 0);  // the lists are no part of it
    // The AuditList goes last, so it never names a file the server lacks.
    const std::string list_display_name =
        std::string(1, kLocalSeparator) + program_folder_name +
        kLocalSeparator + source.audit_list_name;
    const RemoteLocation list_location = Get_Uri(
        list_display_name, remote_root, input.ftp_U_or_W, kLocalSeparator);
    const bool list_sent = UploadWithRetries(
        client, text::FromPath(release.list_file),
        list_location.directory + list_location.file_name,
        list_display_name, tries, "",
        kUploadFailedPrefix + source.audit_list_name + kUploadFailedSuffix,
        view, env);
    if (!list_sent) ++result.failed_uploads;
    note(list_display_name, text::FromPath(release.list_file), list_sent);
    // The .sig right after the list it signs, with the same attempts.
    if (release.signed_release) {
      const bool sig_sent = UploadWithRetries(
          client, release.sig_file.string(),
          list_location.directory + list_location.file_name + kSignatureSuffix,
          list_display_name + kSignatureSuffix, tries, "",
          kUploadFailedPrefix + release.sig_name + kUploadFailedSuffix, view, env);
      if (!sig_sent) ++result.failed_uploads;
      note(list_display_name + kSignatureSuffix, release.sig_file.string(), sig_sent);
      record.signed_release = sig_sent;
    }

    view.Log(kCompletedLine);
    view.Log("");
    result.outcome = PublishOutcome::kCompleted;
    client.Disconnect();
  } catch (...) {
    client.Disconnect();
    throw;
  }
  return result;
}

// The publish run over `hosts` in turn (`host_text` in the configuration
// line). With `keep_going`, a failure after one server's login is recorded
// for it and the next server is served; without, it is thrown.
std::vector<ServerPublishResult> PublishRelease(
    const PublishInput& input, const std::vector<std::string>& hosts,
    const std::string& host_text, bool keep_going, RunView& view,
    PublisherEnvironment& env) {
  std::vector<ServerPublishResult> results;
  if (!input.source_accepted) {
    view.Log(kNoSourceLine);
    return results;
  }
  const std::string user = Trim(input.user);
  if (hosts.empty() || host_text.empty() || user.empty()) {
    if (hosts.empty() || host_text.empty()) view.Log(kNoHostLine);
    if (user.empty()) view.Log(kNoUserLine);
    return results;
  }

  std::optional<Ed25519Seed> seed;
  std::optional<Ed25519PublicKey> public_key;
  if (!input.sign_key_file.empty()) {
    try {
      seed = ReadSecretKeyFile(text::ToPath(input.sign_key_file));
      public_key = Ed25519PublicKeyOf(*seed);
    } catch (const std::exception& e) {
      view.Log(kSignKeyRefusedPrefix + std::string(e.what()));
      return results;
    }
  }

  const SourceSelection& source = input.source;
  PreparedRelease release;
  release.sig_name = source.audit_list_name + kSignatureSuffix;
  release.signed_release = seed.has_value();
  release.tries = input.download_try_count < 1 ? 1 : input.download_try_count;
  release.list_file = text::ToPath(source.source_folder + source.audit_list_name);

  // A failure before any connection (the AuditList, the signature) ends the
  // run for every server.
  const auto fail_all = [&](PublishOutcome outcome, const std::string& failure) {
    for (const std::string& host : hosts) {
      results.push_back({host, {outcome, 0}, failure});
    }
    return results;
  };
  try {
    LogConfigurationLines(input, host_text, user, public_key, view);
    release.program_folder_name = GetMainDir(source.source_folder, kLocalSeparator);
    view.Log(kGeneratingLine);
    try {
      WriteAuditList(source, release.list_file);
    } catch (const IoError& error) {
      // Which file stopped the list (unreadable, or a name with a line
      // break) is worth more to the operator than the failure line alone.
      view.Log(error.what());
      throw;
    }
    if (seed) {
      // The .sig is made outside the source folder, so a run that stops
      // never leaves it where the next run would list it.
      try {
        // What a killed run left there is removed first.
        FreshTempDir::RemoveLeftOver(kSigDirPrefix);
        release.sig_dir.emplace(kSigDirPrefix);
        release.sig_file = release.sig_dir->path() / release.sig_name;
        const std::string text = SignRelease(release.list_file,
                        {release.program_folder_name, source.audit_list_name}, *seed,
                        UtcTimestamp());
        std::ofstream out(release.sig_file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) throw IoError("cannot write " + text::FromPath(release.sig_file));
      } catch (const std::exception& e) {
        throw SigningFailed(e.what());
      }
    }
    env.Sleep(kListSettleMs);
  } catch (const Interrupted&) {
    // The AuditList is a working file of the run: an operator who stops it
    // finds the source folder as it was.
    std::error_code ignored;
    std::filesystem::remove(release.list_file, ignored);
    throw;
  } catch (const SigningFailed& e) {
    view.Log(kSigningFailedPrefix + release.sig_name + kSigningFailedSuffix);
    return fail_all(PublishOutcome::kConnectFailed, e.what());
  } catch (const std::exception& e) {
    view.Log(kConnectFailedPrefix + host_text + kConnectFailedSuffix);
    view.ConnectFailed(host_text, e.what());
    return fail_all(PublishOutcome::kConnectFailed, e.what());
  }

  bool all_completed = true;
  for (const std::string& host : hosts) {
    ServerPublishResult server{host, {}, ""};
    try {
      server.result = UploadRelease(input, release, host, user, view, env);
    } catch (const Interrupted&) {
      std::error_code ignored;
      std::filesystem::remove(release.list_file, ignored);
      throw;
    } catch (const std::exception& e) {
      if (!keep_going) throw;
      server.result.outcome = PublishOutcome::kConnectFailed;
      server.failure = e.what();
    }
    if (server.result.outcome != PublishOutcome::kCompleted) all_completed = false;
    results.push_back(std::move(server));
  }
  // The AuditList stays in the source folder unless every server took the
  // release, as after a failed connection.
  if (all_completed) {
    std::error_code ignored;
    std::filesystem::remove(release.list_file, ignored);
  }
  return results;
}

}  // namespace

PublishResult BitBtn1Click(const PublishInput& input, RunView& view,
                           PublisherEnvironment& env) {
  const std::string host = Trim(input.host);
  const std::vector<ServerPublishResult> results =
      PublishRelease(input, {host}, host, /*keep_going=*/false, view, env);
  return results.empty() ? PublishResult{} : results.front().result;
}

std::vector<ServerPublishResult> PublishToServers(const PublishInput& input,
                                                  const std::vector<std::string>& hosts,
                                                  RunView& view, PublisherEnvironment& env) {
  std::string host_text;
  for (const std::string& host : hosts) {
    host_text += (host_text.empty() ? "" : ",") + Trim(host);
  }
  std::vector<std::string> trimmed;
  for (const std::string& host : hosts) trimmed.push_back(Trim(host));
  return PublishRelease(input, trimmed, host_text, /*keep_going=*/true, view, env);
}

}  // namespace tide::publisher
