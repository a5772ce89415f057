// The plain way a changed file travels: the file itself, downloaded over
// FTP from the remote directory the client stands in. Runs on the update
// run's thread.
#ifndef TIDE_UPDATER_DOWNLOAD_SOURCE_H_
#define TIDE_UPDATER_DOWNLOAD_SOURCE_H_

#include <cstdint>
#include <string>

#include "common/base/run_view.h"
#include "common/net/ftp_client.h"
#include "updater/file_source.h"
#include "updater/update_run.h"

namespace tide::updater {

// Up to `try_count` tries, each after `pause_ms` and with the gauge at 0:
// the update line, SIZE (a missing remote file logs so and ends the tries
// without a failure line; a try that does not resume sends its PASV with
// SIZE, so a missing file costs one PASV unused), the download into the part file (resuming after
// a broken transfer, starting afresh after a digest mismatch or a part file
// that could not be made or written), the digest check, and the installer.
// A failed try logs FileFailedLine. Each try reaches the part file's folder
// level by level from the install folder's handle without following links
// (making missing folders there), and creates, fills and checks the part
// file through that folder: a link swapped in on the way is never written
// through. A part file is created fresh (a link at that name is replaced,
// never followed). `transfer_size` receives each SIZE answer for the gauge.
class DownloadSource final : public FileSource {
 public:
  DownloadSource(FtpClient& client, RunView& view, UpdaterEnvironment& env,
                 std::string install_directory, int try_count, int pause_ms,
                 int64_t& transfer_size);

  Brought Bring(const ChangedFile& file, PartFileInstaller& installer) override;
  // Without a pause before the first try, its SIZE and PASV go out with the
  // line's NOOP and CWD (FtpClient::PrefetchSize).
  void Prepare(const ChangedFile& file) override;

 private:
  enum class Try { kInstalled, kMissing, kFailed };
  // The part file between tries: whether this line created it, and whether
  // the next try resumes into it (only ever into such a part file).
  struct Part {
    bool made = false;
    bool resume = false;
  };
  Try TryOnce(const ChangedFile& file, PartFileInstaller& installer, Part& part);
  void Download(const ChangedFile& file, const os::InsideFolder& folder, Part& part);

  FtpClient& client_;
  RunView& view_;
  UpdaterEnvironment& env_;
  const std::string install_directory_;
  const int try_count_;
  const int pause_ms_;
  int64_t& transfer_size_;
};

}  // namespace tide::updater

#endif  // TIDE_UPDATER_DOWNLOAD_SOURCE_H_
