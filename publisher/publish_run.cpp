#include "publisher/publish_run.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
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
#include "publisher/delta_upload.h"
#include "publisher/file_delivery.h"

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
constexpr char kDeltasFailedPrefix[] = "無法上傳修補檔: ";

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

// Writes the AuditList of the source folder. When it cannot, the message
// naming what stopped it (a file that cannot be read, a folder that cannot
// be listed, a name with a line break) is logged and told before it is
// thrown: it is worth more to the operator than the failure line alone. A
// release missing a folder's files is never published.
void WriteAuditList(const SourceSelection& source, const std::filesystem::path& list_file,
                    RunView& view) {
  try {
    std::ofstream out(list_file, std::ios::binary | std::ios::trunc);
    if (!out) throw IoError("cannot create " + text::FromPath(list_file));
    ListingNotes notes;
    notes.folder_not_listed = [](const std::string& folder, const std::string& why) {
      throw IoError("Cannot list folder '" + folder + "': " + why);
    };
    GetFileList(source.source_folder,
                PublisherLeaveOut(source.audit_list_name, source.skip_name), out,
                LineBreakNames::kRefuse, &notes);
    out.close();
    if (!out) throw IoError("cannot write " + text::FromPath(list_file));
  } catch (const IoError& error) {
    view.Log(error.what());
    view.SourceFailed(error.what());
    throw;
  }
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
  input.deltas = config.publisher_deltas;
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
  std::optional<Ed25519Seed> seed;  // a signed release's key, for its index
};

// The key a signed release is signed with; both empty for an unsigned one.
struct SignKey {
  std::optional<Ed25519Seed> seed;
  std::optional<Ed25519PublicKey> public_key;
};

void TellConnectFailed(const std::string& host, const std::string& reason,
                       RunView& view) {
  view.Log(kConnectFailedPrefix + host + kConnectFailedSuffix);
  view.ConnectFailed(host, reason);
}

// Removes the AuditList from the source folder; its result is not used.
void RemoveAuditList(const PreparedRelease& release) {
  std::error_code ignored;
  std::filesystem::remove(release.list_file, ignored);
}

// Signs the written AuditList into its .sig. The .sig is made outside the
// source folder, so a run that stops never leaves it where the next run
// would list it. Throws SigningFailed.
void SignAuditList(const SourceSelection& source, const Ed25519Seed& seed,
                   PreparedRelease& release) {
  try {
    // What a killed run left there is removed first.
    FreshTempDir::RemoveLeftOver(kSigDirPrefix);
    release.sig_dir.emplace(kSigDirPrefix);
    release.sig_file = release.sig_dir->path() / release.sig_name;
    const std::string text =
        SignRelease(release.list_file, {release.program_folder_name, source.audit_list_name},
                    seed, UtcTimestamp());
    std::ofstream out(release.sig_file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw IoError("cannot write " + text::FromPath(release.sig_file));
  } catch (const std::exception& e) {
    throw SigningFailed(e.what());
  }
}

// One server's part of the run over one connection: the login, the remote
// program folder, every listed file, then the AuditList and its .sig.
class ServerUpload {
 public:
  ServerUpload(const PublishInput& input, const PreparedRelease& release,
               FileDelivery& delivery, RunView& view, PublisherEnvironment& env);

  // A failure before the login completes is logged with the connection
  // failure line and returns kConnectFailed; a failure after it, outside
  // the upload attempts, is thrown once the connection is closed.
  PublishResult Run(const std::string& host, const std::string& user);

 private:
  // The steps, in the order Run takes them.
  bool LogIn(const std::string& host, const std::string& user);
  void EnterProgramFolder();
  void AnnouncePlan(const std::vector<std::string>& lines);
  void UploadListedFile(const std::string& line, size_t i, size_t n);
  void EnterRemoteDirectory(const std::string& directory);
  std::optional<DeltaUpload> UploadDeltas();
  void UploadLists();
  bool UploadList(const std::string& local, const RemoteLocation& remote,
                  const std::string& display_name, const std::string& name);

  bool UploadWithRetries(const std::string& local, const RemoteLocation& remote,
                         const std::string& display_name, const std::string& attempt_line,
                         const std::string& failed_line);
  void Note(const std::string& name, const std::string& local, bool sent);

  const PublishInput& input_;
  const PreparedRelease& release_;
  FileDelivery& delivery_;
  RunView& view_;
  PublisherEnvironment& env_;
  PublishRecord unkept_;
  PublishRecord& record_;
  GaugeObserver observer_;  // outlives the client that calls it
  FtpClient client_;
  std::string remote_root_;
  std::string previous_directory_;
  int failed_uploads_ = 0;
};

ServerUpload::ServerUpload(const PublishInput& input, const PreparedRelease& release,
                           FileDelivery& delivery, RunView& view, PublisherEnvironment& env)
    : input_(input),
      release_(release),
      delivery_(delivery),
      view_(view),
      env_(env),
      record_(input.record != nullptr ? *input.record : unkept_),
      observer_(view) {
  client_.SetObserver(&observer_);
  client_.SetTls(input.tls);
  client_.SetDialogueObserver(input.dialogue);
}

PublishResult ServerUpload::Run(const std::string& host, const std::string& user) {
  if (!LogIn(host, user)) return {PublishOutcome::kConnectFailed, 0};
  try {
    EnterProgramFolder();
    const std::vector<std::string> lines = LoadListLines(release_.list_file);
    AnnouncePlan(lines);
    for (size_t i = 1; i <= lines.size(); ++i) {
      UploadListedFile(lines[i - 1], i, lines.size());
    }
    view_.TransferPlan(0, 0);  // the lists are no part of it
    std::optional<DeltaUpload> deltas = UploadDeltas();
    UploadLists();
    if (deltas) deltas->Prune();
    view_.Log(kCompletedLine);
    view_.Log("");
    client_.Disconnect();
  } catch (...) {
    client_.Disconnect();
    throw;
  }
  return {PublishOutcome::kCompleted, failed_uploads_};
}

// The connecting line and the login; false when it failed (logged).
bool ServerUpload::LogIn(const std::string& host, const std::string& user) {
  try {
    view_.Log(kConnectingPrefix + host);
    client_.Connect(host, user, input_.password, FtpClient::kConnectTimeout);
  } catch (const std::exception& e) {
    TellConnectFailed(host, e.what(), view_);
    return false;
  }
  return true;
}

// The remote root kept for the remote paths; the program folder made (it
// may exist) and entered.
void ServerUpload::EnterProgramFolder() {
  remote_root_ = client_.Pwd();
  try {
    client_.Mkd(release_.program_folder_name);
  } catch (const Error&) {
  }
  client_.Cwd(release_.program_folder_name);
  view_.Log(kFolderPrefix + release_.program_folder_name);
}

// The whole upload, for a front end that shows it; the files are here.
void ServerUpload::AnnouncePlan(const std::vector<std::string>& lines) {
  int64_t plan_bytes = 0;
  for (const std::string& line : lines) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(
        text::ToPath(std::string(SplitAuditLine(line).path)), ec);
    if (!ec) plan_bytes += static_cast<int64_t>(size);
  }
  view_.TransferPlan(static_cast<int>(lines.size()), plan_bytes);
}

// The i-th of the n listed files: NOOP, its remote directory, then its
// attempts.
void ServerUpload::UploadListedFile(const std::string& line, size_t i, size_t n) {
  client_.Noop();
  const std::string path_field(SplitAuditLine(line).path);
  const std::string display_name = DisplayName(
      path_field, input_.source.source_folder, release_.program_folder_name, kLocalSeparator);
  const RemoteLocation location =
      Get_Uri(display_name, remote_root_, input_.ftp_U_or_W, kLocalSeparator);
  const std::string failed_line = kUploadFailedPrefix + location.file_name + kUploadFailedSuffix;
  bool sent = false;
  // Only files of the source folder are sent: a line changed or split
  // since the walk wrote it must not upload some other local file.
  if (IsAcceptedLocalDestination(path_field, input_.source.source_folder)) {
    EnterRemoteDirectory(location.directory);
    const std::string attempt_line = display_name + "\t" + kUploadMark + std::to_string(i) +
                                     "/" + std::to_string(n) + ")";
    sent = UploadWithRetries(path_field, location, display_name, attempt_line, failed_line);
  } else {
    view_.Log(failed_line);
  }
  Note(display_name, path_field, sent);
}

// Missing folders made and `directory` entered, once for consecutive files
// of one folder.
void ServerUpload::EnterRemoteDirectory(const std::string& directory) {
  if (directory == previous_directory_) return;
  MakeRemoteDirectories(client_, directory, remote_root_.size(),
                        input_.ftp_U_or_W == 0 ? '\\' : '/');
  client_.Cwd(directory);
  previous_directory_ = directory;
}

// The patches and copies, before the AuditList that their index is for. A
// failure is logged and the release goes on without them: an updater then
// fetches the files themselves. Nothing when the run makes none.
std::optional<DeltaUpload> ServerUpload::UploadDeltas() {
  if (!input_.deltas) return std::nullopt;
  DeltaRelease release{input_.source.source_folder,
                       release_.program_folder_name,
                       input_.source.audit_list_name,
                       release_.list_file,
                       release_.seed ? &*release_.seed : nullptr,
                       input_.ftp_U_or_W,
                       release_.tries};
  std::optional<DeltaUpload> deltas;
  deltas.emplace(client_, view_, delivery_, std::move(release), remote_root_);
  try {
    const DeltaCounts counts = deltas->Upload();
    record_.patches += counts.patches;
    record_.copies += counts.copies;
    record_.delta_bytes += counts.bytes;
    record_.bytes = observer_.total();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    view_.Log(kDeltasFailedPrefix + std::string(e.what()));
    record_.bytes = observer_.total();
    return std::nullopt;
  }
  return deltas;
}

// The AuditList goes last, so it never names a file the server lacks; its
// .sig right after the list it signs, with the same attempts.
void ServerUpload::UploadLists() {
  const std::string display_name = std::string(1, kLocalSeparator) +
                                   release_.program_folder_name + kLocalSeparator +
                                   input_.source.audit_list_name;
  const RemoteLocation location =
      Get_Uri(display_name, remote_root_, input_.ftp_U_or_W, kLocalSeparator);
  UploadList(text::FromPath(release_.list_file), location, display_name,
             input_.source.audit_list_name);
  if (!release_.signed_release) return;
  record_.signed_release =
      UploadList(release_.sig_file.string(),
                 {location.directory, location.file_name + kSignatureSuffix},
                 display_name + kSignatureSuffix, release_.sig_name);
}

// One of the lists, named `name` in its failure line; its attempts have no
// line of their own. True when it reached the server.
bool ServerUpload::UploadList(const std::string& local, const RemoteLocation& remote,
                              const std::string& display_name, const std::string& name) {
  const bool sent = UploadWithRetries(local, remote, display_name, "",
                                      kUploadFailedPrefix + name + kUploadFailedSuffix);
  Note(display_name, local, sent);
  return sent;
}

// Up to the release's tries of delivering `local` to `remote`, each after
// the gauge is reset and the fixed pause. `attempt_line` (if not empty) is
// logged before each attempt; `failed_line` after each failed one;
// `display_name` names the transfer to the view. True when one succeeded.
bool ServerUpload::UploadWithRetries(const std::string& local, const RemoteLocation& remote,
                                     const std::string& display_name,
                                     const std::string& attempt_line,
                                     const std::string& failed_line) {
  for (int attempt = 1; attempt <= release_.tries; ++attempt) {
    view_.SetGauge(0);
    env_.Sleep(kAttemptPauseMs);
    try {
      if (!attempt_line.empty()) view_.Log(attempt_line);
      view_.TransferFile(display_name);
      delivery_.Deliver(client_, local, remote);
      return true;
    } catch (const Error&) {
      view_.Log(failed_line);
    }
  }
  return false;
}

// One file's outcome, for the result and the record (with the bytes sent so
// far).
void ServerUpload::Note(const std::string& name, const std::string& local, bool sent) {
  if (!sent) ++failed_uploads_;
  std::error_code ec;
  const auto size = std::filesystem::file_size(text::ToPath(local), ec);
  (sent ? record_.uploaded : record_.failed)
      .push_back({name, ec ? -1 : static_cast<int64_t>(size)});
  record_.bytes = observer_.total();
}

// The publish run over `hosts` in turn (`host_text` in the configuration
// line). With `keep_going`, a failure after one server's login is recorded
// for it and the next server is served; without, it is thrown.
class PublishRun {
 public:
  PublishRun(const PublishInput& input, std::vector<std::string> hosts, std::string host_text,
             bool keep_going, RunView& view, PublisherEnvironment& env);

  // One result per server, in order; none when the run was refused.
  std::vector<ServerPublishResult> Run();

 private:
  // The steps, in the order Run takes them.
  bool CheckSource();
  bool CheckHostAndUser();
  std::optional<SignKey> ReadSignKey();
  void NameReleaseFiles(const SignKey& key);
  std::optional<std::string> PrepareRelease(const SignKey& key);
  std::vector<ServerPublishResult> FailedEverywhere(const std::string& failure) const;
  ServerPublishResult PublishToServer(const std::string& host);
  void EndRun(const std::vector<ServerPublishResult>& results);

  const PublishInput& input_;
  const std::vector<std::string> hosts_;
  const std::string host_text_;
  const std::string user_;
  const bool keep_going_;
  RunView& view_;
  PublisherEnvironment& env_;
  PreparedRelease release_;
  // How each file reaches the server.
  StoreWholeFile delivery_;
};

PublishRun::PublishRun(const PublishInput& input, std::vector<std::string> hosts,
                       std::string host_text, bool keep_going, RunView& view,
                       PublisherEnvironment& env)
    : input_(input),
      hosts_(std::move(hosts)),
      host_text_(std::move(host_text)),
      user_(Trim(input.user)),
      keep_going_(keep_going),
      view_(view),
      env_(env) {}

std::vector<ServerPublishResult> PublishRun::Run() {
  if (!CheckSource() || !CheckHostAndUser()) return {};
  const std::optional<SignKey> key = ReadSignKey();
  if (!key) return {};
  NameReleaseFiles(*key);
  if (const auto failure = PrepareRelease(*key)) return FailedEverywhere(*failure);
  std::vector<ServerPublishResult> results;
  for (const std::string& host : hosts_) results.push_back(PublishToServer(host));
  EndRun(results);
  return results;
}

bool PublishRun::CheckSource() {
  if (input_.source_accepted) return true;
  view_.Log(kNoSourceLine);
  return false;
}

// Both lines, host first, when both are missing.
bool PublishRun::CheckHostAndUser() {
  const bool no_host = hosts_.empty() || host_text_.empty();
  if (!no_host && !user_.empty()) return true;
  if (no_host) view_.Log(kNoHostLine);
  if (user_.empty()) view_.Log(kNoUserLine);
  return false;
}

// The key of a signed release, read before anything is written; empty for
// an unsigned one. Nothing when the key cannot be used (logged): the run is
// refused, so nothing is published unsigned by mistake.
std::optional<SignKey> PublishRun::ReadSignKey() {
  SignKey key;
  if (input_.sign_key_file.empty()) return key;
  try {
    key.seed = ReadSecretKeyFile(text::ToPath(input_.sign_key_file));
    key.public_key = Ed25519PublicKeyOf(*key.seed);
  } catch (const std::exception& e) {
    view_.Log(kSignKeyRefusedPrefix + std::string(e.what()));
    return std::nullopt;
  }
  return key;
}

void PublishRun::NameReleaseFiles(const SignKey& key) {
  const SourceSelection& source = input_.source;
  release_.sig_name = source.audit_list_name + kSignatureSuffix;
  release_.signed_release = key.seed.has_value();
  release_.seed = key.seed;
  release_.tries = input_.download_try_count < 1 ? 1 : input_.download_try_count;
  release_.list_file = text::ToPath(source.source_folder + source.audit_list_name);
}

// The guarded preparation: the configuration lines, the AuditList, its
// signature and the settle pause. A failure ends the run for every server:
// it is logged and its message returned. An interruption removes the
// AuditList, a working file of the run (an operator who stops it finds the
// source folder as it was), and goes on to the caller.
std::optional<std::string> PublishRun::PrepareRelease(const SignKey& key) {
  try {
    LogConfigurationLines(input_, host_text_, user_, key.public_key, view_);
    release_.program_folder_name = GetMainDir(input_.source.source_folder, kLocalSeparator);
    view_.Log(kGeneratingLine);
    WriteAuditList(input_.source, release_.list_file, view_);
    if (key.seed) SignAuditList(input_.source, *key.seed, release_);
    env_.Sleep(kListSettleMs);
  } catch (const Interrupted&) {
    RemoveAuditList(release_);
    throw;
  } catch (const SigningFailed& e) {
    view_.Log(kSigningFailedPrefix + release_.sig_name + kSigningFailedSuffix);
    return e.what();
  } catch (const IoError& e) {
    // The folder, not the connection, failed: WriteAuditList logged the
    // file and what failed; the run's failure line stays as it was.
    view_.Log(kConnectFailedPrefix + host_text_ + kConnectFailedSuffix);
    return e.what();
  } catch (const std::exception& e) {
    TellConnectFailed(host_text_, e.what(), view_);
    return e.what();
  }
  return std::nullopt;
}

std::vector<ServerPublishResult> PublishRun::FailedEverywhere(
    const std::string& failure) const {
  std::vector<ServerPublishResult> results;
  for (const std::string& host : hosts_) {
    results.push_back({host, {PublishOutcome::kConnectFailed, 0}, failure});
  }
  return results;
}

// An interruption removes the AuditList on its way to the caller.
ServerPublishResult PublishRun::PublishToServer(const std::string& host) {
  ServerPublishResult server{host, {}, ""};
  try {
    server.result = ServerUpload(input_, release_, delivery_, view_, env_).Run(host, user_);
  } catch (const Interrupted&) {
    RemoveAuditList(release_);
    throw;
  } catch (const std::exception& e) {
    if (!keep_going_) throw;
    server.result.outcome = PublishOutcome::kConnectFailed;
    server.failure = e.what();
  }
  return server;
}

// The AuditList stays in the source folder unless every server took the
// release, as after a failed connection.
void PublishRun::EndRun(const std::vector<ServerPublishResult>& results) {
  for (const ServerPublishResult& server : results) {
    if (server.result.outcome != PublishOutcome::kCompleted) return;
  }
  RemoveAuditList(release_);
}

}  // namespace

PublishResult BitBtn1Click(const PublishInput& input, RunView& view,
                           PublisherEnvironment& env) {
  const std::string host = Trim(input.host);
  const std::vector<ServerPublishResult> results =
      PublishRun(input, {host}, host, /*keep_going=*/false, view, env).Run();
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
  return PublishRun(input, trimmed, host_text, /*keep_going=*/true, view, env).Run();
}

}  // namespace tide::publisher
