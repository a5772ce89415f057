#include "updater/download_source.h"

#include <memory>
#include <utility>

#include "common/base/errors.h"
#include "common/base/interruption.h"

namespace tide::updater {

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

}  // namespace

DownloadSource::DownloadSource(FtpClient& client, RunView& view, UpdaterEnvironment& env,
                               std::string install_directory, int try_count, int pause_ms,
                               int64_t& transfer_size)
    : client_(client),
      view_(view),
      env_(env),
      install_directory_(std::move(install_directory)),
      try_count_(try_count),
      pause_ms_(pause_ms),
      transfer_size_(transfer_size) {}

Brought DownloadSource::Bring(const ChangedFile& file, PartFileInstaller& installer) {
  Part part;
  Try last = Try::kFailed;
  for (int attempt = 0; attempt < try_count_; ++attempt) {
    view_.SetGauge(0);
    env_.Sleep(pause_ms_);
    last = TryOnce(file, installer, part);
    if (last != Try::kFailed) break;
    view_.Log(FileFailedLine(file.remote_name));
  }
  if (last != Try::kInstalled && part.made) RemovePartFile(install_directory_, file);
  return {last == Try::kInstalled, transfer_size_, "file", transfer_size_};
}

void DownloadSource::Prepare(const ChangedFile& file) {
  // A pause between the line's commands and the try's would space them out
  // anyway: the try then sends its own.
  if (pause_ms_ > 0) return;
  client_.PrefetchSize(file.remote_name, /*then_passive=*/true);
}

DownloadSource::Try DownloadSource::TryOnce(const ChangedFile& file,
                                            PartFileInstaller& installer, Part& part) {
  try {
    view_.Log(file.display_name + "\t更新 " + file.position);
    // SIZE and PASV in one round trip; a resumed try asks whether the
    // server can resume between them, so its PASV waits.
    client_.PrefetchSize(file.remote_name, !part.resume);
    transfer_size_ = client_.Size(file.remote_name);
    if (transfer_size_ < 0) {
      view_.Log("遠端 " + file.remote_name + " 不存在,請聯絡管理員");
      return Try::kMissing;
    }
    const os::InsideFolder folder =
        os::InsideFolder::Open(install_directory_, file.folder, /*create=*/true);
    Download(file, folder, part);
    const std::string part_path = folder.path() + file.part_name;
    const FilePtr done(folder.OpenExisting(file.part_name, "rb"));
    if (FileMatches(done.get(), part_path, file)) {
      installer.Install(file, folder, done.get());
      return Try::kInstalled;
    }
    // A wrong file is fetched again from its start.
    part.resume = false;
  } catch (const IoError&) {
    // The part file could not be made or written, or the file not
    // installed: start afresh.
    part.resume = false;
  } catch (const Interrupted&) {
    // The run stops: nothing half-fetched stays beside the program.
    if (part.made) RemovePartFile(install_directory_, file);
    throw;
  } catch (...) {
    // A broken transfer goes on where the part file ends.
    part.resume = part.made;
  }
  return Try::kFailed;
}

// The remote file into the part file: appended to when resuming, else into
// a fresh one. A server that cannot resume sends the whole file again, into
// the emptied part file.
void DownloadSource::Download(const ChangedFile& file, const os::InsideFolder& folder,
                              Part& part) {
  const std::string part_path = folder.path() + file.part_name;
  // Whatever stood at the part file's name (a planted link) is replaced,
  // never written through.
  if (!part.resume) part.made = false;
  FilePtr out(part.resume ? folder.OpenExisting(file.part_name, "ab")
                          : folder.CreateFresh(file.part_name));
  part.made = true;
  view_.TransferFile(file.display_name);
  client_.Download(file.remote_name, out.get(), part_path, part.resume, transfer_size_);
  // A whole release's files wait in their part files; the move pass syncs
  // them all at once, and finds less to wait for when the disk began early.
  if (file.staged) os::StartWriteBack(out.get());
}

}  // namespace tide::updater
