// The publish run: configuration lines, AuditList, login, the remote program
// folder, every listed file uploaded, then the AuditList itself. Reports only
// through a RunView; waits come through a PublisherEnvironment; each file
// reaches the server through a FileDelivery (file_delivery.h). Runs on one
// worker thread; a window must not start a second run meanwhile.
#ifndef TIDE_PUBLISHER_PUBLISH_RUN_H_
#define TIDE_PUBLISHER_PUBLISH_RUN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/run_view.h"
#include "common/net/tls_options.h"
#include "common/release/config.h"
#include "publisher/source_selection.h"

namespace tide {
class FtpDialogueObserver;
}

namespace tide::publisher {

class PublisherEnvironment {
 public:
  virtual ~PublisherEnvironment() = default;
  virtual void Sleep(int milliseconds) = 0;
};

PublisherEnvironment& SystemEnvironment();

// The secret key file the publisher window signs with when it lies beside
// its executable.
inline constexpr char kSignKeyFileName[] = "TIDE_PUSH.KEY";
// Its path when anything stands at that name beside the running executable,
// else empty (the window then publishes unsigned).
std::string SignKeyBesideExecutable();

// Blanks and control characters removed from both ends, as the operator's
// host, user and password are read.
std::string Trim(std::string_view text);

// The facts of a publish run, for a report: filled as the run goes, so a run
// that throws leaves what it did so far.
struct PublishRecord {
  struct File {
    std::string name;   // as the log shows it
    int64_t size = -1;  // the local file's length; -1 when it cannot be read
  };
  std::vector<File> uploaded;
  std::vector<File> failed;
  int64_t bytes = 0;      // sent over data connections, failed attempts included
  bool signed_release = false;  // a .sig went up with the AuditList
  // Patches and compressed copies made and uploaded beside the release,
  // and their bytes with the index's (all of them also in `bytes`).
  int patches = 0;
  int copies = 0;
  int64_t delta_bytes = 0;
};

struct PublishInput {
  bool source_accepted = false;  // Button1 disabled
  SourceSelection source;
  std::string host;      // trimmed by the caller (the run trims host and user again)
  std::string user;
  // Trimmed by the caller; used unchanged, also when empty.
  std::string password;  // never logged
  int ftp_U_or_W = 1;
  int download_try_count = 1;
  TlsOptions tls;  // FTP over TLS when enabled; logged as configuration lines
  // A secret key file: the release is signed and its .sig uploaded right
  // after the AuditList. Empty: an unsigned release, as always.
  std::string sign_key_file;
  // Patches and compressed copies uploaded beside the release, in the delta
  // folder, before the AuditList (delta_upload.h). Off: the tree is what it
  // always was. Both programs turn it on unless the operator turns it off
  // (MakePublishInput, tide publish).
  bool deltas = false;
  // Receives the run's facts; null for none. Not owned.
  PublishRecord* record = nullptr;
  // Sees the FTP dialogue; null for none. Not owned.
  FtpDialogueObserver* dialogue = nullptr;
};

// The input a publisher window hands its run: `source_accepted` and `source`
// as the window holds them, the texts of its host, user and password boxes
// trimmed, the FTP settings and TLS options of `config`, and the sign key
// file beside the executable when there is one.
PublishInput MakePublishInput(bool source_accepted, const SourceSelection& source,
                              std::string_view host, std::string_view user,
                              std::string_view password, const Config& config);

enum class PublishOutcome {
  kRefused,        // no source, or host/user missing: nothing changed
  kConnectFailed,  // the source is dropped (Button1 enabled), the list box kept
  kCompleted,      // the source is dropped and the list box emptied
};

struct PublishResult {
  PublishOutcome outcome = PublishOutcome::kRefused;
  int failed_uploads = 0;  // files (and the AuditList) whose every attempt failed
};

// Runs the publish run and reports it through `view`: the log lines, and the
// gauge (0 before each upload attempt, the percentage of the file sent while
// it moves, 100 when the transfer ends). Missing remote folders are made one
// level at a time; every MKD failure is ignored. A failure before the login
// completes (writing the AuditList, connecting, logging in) ends the run with
// kConnectFailed and leaves the AuditList file in the source folder; when the
// AuditList could not be written (a file that cannot be read, a name holding
// a line break) the message naming the file is logged first. A failed
// upload attempt is logged and tried again up to download_try_count times.
// A line whose path field is not inside the source folder (changed since it
// was written) is not uploaded: its failure line is logged and it counts as
// failed.
// A failure after login outside the upload attempts (PWD, CWD, NOOP, reading
// the AuditList back) is thrown to the caller once the connection is closed;
// the source stays accepted then and the AuditList file stays.
// With a sign key file the run reads the key first (a key that cannot be
// used is logged and refuses the run: nothing is published unsigned by
// mistake), logs one more configuration line, public_key_N =<public key>,
// after ftp_password_N, signs the release right after writing the
// AuditList, and uploads "<AuditList name>.sig" right after the AuditList
// with the same attempts.
// An interruption request (interruption.h) closes the connection, removes
// the AuditList file (and the .sig's temporary folder) and throws
// Interrupted to the caller. Before the first upload the view learns the
// files and bytes to send (TransferPlan).
PublishResult BitBtn1Click(const PublishInput& input, RunView& view,
                           PublisherEnvironment& env);

// How the release went on one server of PublishToServers.
struct ServerPublishResult {
  std::string host;
  PublishResult result;
  // Why the run stopped for this server after its login (the message the
  // one-server run throws), or why nothing was uploaded at all; else empty.
  std::string failure;
};

// The publish run for several servers (mirrors of one tree) in one go, the
// same release on each: the configuration lines once (ftp_server_N = the
// servers joined by ","), the AuditList written and signed once, the 2000 ms
// pause once, then for each server in turn what BitBtn1Click does from the
// connection line on, its closing line included. `input.host` is not used.
// A failure after one server's login does not stop the run: it is recorded
// in that server's result (kConnectFailed with `failure`) and the next server
// is served. One result per server, in order; none when the run was refused
// (no source, no server or user, an unusable key: logged as BitBtn1Click
// does). The AuditList file is removed only when every server completed.
std::vector<ServerPublishResult> PublishToServers(const PublishInput& input,
                                                  const std::vector<std::string>& hosts,
                                                  RunView& view, PublisherEnvironment& env);

}  // namespace tide::publisher

#endif  // TIDE_PUBLISHER_PUBLISH_RUN_H_
