// The patches and compressed copies a publish puts beside the release, in
// the delta folder of the program folder (common/release/delta_index.h).
// The old contents come from the server itself: the delta folder keeps the
// compressed copy of each path's last kDeltaHistory contents besides its
// current one, named in the index, so a publisher needs no store of its
// own (a CI machine that starts empty makes the same patches as a desk
// that publishes every day). For a changed file it fetches those copies,
// makes a patch from each, and uploads the patches and the new file's copy;
// an unchanged file keeps what the last index named for it. Runs on the
// publish run's thread, over the run's connection.
#ifndef TIDE_PUBLISHER_DELTA_UPLOAD_H_
#define TIDE_PUBLISHER_DELTA_UPLOAD_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/crypto.h"
#include "common/base/run_view.h"
#include "common/release/delta_index.h"
#include "publisher/file_delivery.h"

namespace tide {
class FtpClient;
}

namespace tide::publisher {

// The earlier contents of a path whose copies stay, for the next patches.
inline constexpr int kDeltaHistory = 3;

struct DeltaRelease {
  std::string source_folder;  // the published folder, ending in its separator
  std::string program_folder_name;
  std::string list_name;           // the AuditList's file name
  std::filesystem::path list_file;  // the AuditList as written
  const Ed25519Seed* seed = nullptr;  // a signed release's key
  int ftp_U_or_W = 1;
  int tries = 1;
};

// What the upload did, for the run's record.
struct DeltaCounts {
  int patches = 0;       // patches made and uploaded
  int copies = 0;        // compressed copies made and uploaded
  int64_t bytes = 0;     // their bytes and the index's
};

class DeltaUpload {
 public:
  DeltaUpload(FtpClient& client, RunView& view, FileDelivery& delivery, DeltaRelease release,
              const std::string& remote_root);

  // Before the AuditList: the previous index read, the patches and copies
  // made and uploaded, then the new index. Throws Error when it cannot
  // (the caller logs it; the release itself goes on, and an updater that
  // finds no index, or one for another AuditList, fetches the files).
  DeltaCounts Upload();
  // After the AuditList: removes what the previous index named and the new
  // one does not. A file that cannot be removed stays (no error).
  void Prune();

 private:
  struct FileAtHand;
  std::optional<DeltaIndex> FetchIndex();
  void TakeFile(const std::string& line, DeltaIndex& index);
  DeltaIndex::Content CopyOf(FileAtHand& file, const DeltaIndex& index);
  void AddPatch(FileAtHand& file, const DeltaIndex::Content& old,
                const DeltaIndex::Content& copy, DeltaIndex& index);
  std::vector<DeltaIndex::Content> HistoryOf(const std::string& path,
                                             const std::string& md5) const;
  std::optional<std::string> FetchContent(const DeltaIndex::Content& content);
  void Send(const std::string& bytes, const std::string& name);

  FtpClient& client_;
  RunView& view_;
  FileDelivery& delivery_;
  const DeltaRelease release_;
  const std::string remote_folder_;
  std::filesystem::path work_;  // a fresh folder for what goes up and comes down
  std::optional<DeltaIndex> previous_;
  std::optional<DeltaIndex> next_;
  DeltaCounts counts_;
};

}  // namespace tide::publisher

#endif  // TIDE_PUBLISHER_DELTA_UPLOAD_H_
