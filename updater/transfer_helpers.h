// Parallel transfers of a sync pass (transfers=N): N - 1 helper connections
// to the server that served the list, each on its own thread, take the next
// changed file not taken yet, while the pass's own connection keeps its
// NOOP per line and takes every N-th changed file itself, and any that no
// helper has taken when the pass comes to it. What a helper's file logs is kept and handed to the pass
// when it comes to that line, and a helper installs its verified file only
// once the pass is at that line: the log, the order in which files go in
// and the pass's outcome are those of one connection.
//
// Created, used and destroyed on the pass's thread; the helpers' threads
// reach only their own connection and source, the pass's installer (one at
// a time, while the pass waits) and the environment's Sleep.
#ifndef TIDE_UPDATER_TRANSFER_HELPERS_H_
#define TIDE_UPDATER_TRANSFER_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/run_view.h"
#include "common/net/ftp_client.h"
#include "common/net/tls_options.h"
#include "updater/file_source.h"

namespace tide::updater {

// A changed line whose file a helper may fetch.
struct TransferJob {
  size_t line = 0;  // its index among the published lines
  ChangedFile file;
  std::string remote_directory;
};

// Makes a helper's source, bringing files over `client` and logging into
// `view`; `transfer_size` receives its SIZE answers.
using SourceMaker = std::function<std::unique_ptr<FileSource>(
    FtpClient& client, RunView& view, int64_t& transfer_size)>;

// Where and how the helpers log in.
struct HelperLogin {
  std::string server;
  std::string user;
  std::string password;
  TlsOptions tls;
};

class TransferHelpers {
 public:
  // Starts `helpers` threads, each connecting and logging in on its own; a
  // helper that cannot (a server that limits sessions) takes no file, and
  // the others and the pass's connection fetch them all.
  TransferHelpers(int helpers, const HelperLogin& login, const std::vector<TransferJob>& jobs,
                  const SourceMaker& make_source, PartFileInstaller& installer);
  // Stops the helpers (a file under way is broken off, its part file
  // removed) and waits for them.
  ~TransferHelpers();
  TransferHelpers(const TransferHelpers&) = delete;
  TransferHelpers& operator=(const TransferHelpers&) = delete;

  // Job `index` (the jobs are collected in order). When a helper took it:
  // waits until it is done (its file installed, when it verified), replays
  // into `view` what it logged, adds its bytes through `add_bytes`, and
  // returns what became of it, or rethrows what stopped it. When no helper
  // took it: nothing, and the job is the caller's. Throws Interrupted on an
  // interruption request while it waits.
  std::optional<Brought> Collect(size_t index, RunView& view,
                                 const std::function<void(int64_t)>& add_bytes);
  // Stops the helpers and waits for them, as the destructor does: a helper
  // still connecting has then connected or failed to.
  void Finish();
  // Why helpers could not connect, once each (for RunView::ConnectFailed).
  std::vector<std::string> TakeConnectFailures();

 private:
  struct Shared;
  class Helper;
  std::unique_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Helper>> helpers_;
};

}  // namespace tide::updater

#endif  // TIDE_UPDATER_TRANSFER_HELPERS_H_
