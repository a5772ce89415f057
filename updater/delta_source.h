// The ways a changed file travels before the file itself: a patch against
// the installed file, then a compressed copy, as the release's index in
// the delta folder names them (common/release/delta_index.h). Any failure
// on the way (no index, a missing or damaged patch, an installed file that
// is not the patch's base, an apply error, a digest mismatch) hands the
// line to the next way, the source it was given (the plain download) last;
// only that one's failure is the line's failed try, and only it logs one.
// A way that succeeds logs the update line, as a download would. Runs on
// the update run's thread.
#ifndef TIDE_UPDATER_DELTA_SOURCE_H_
#define TIDE_UPDATER_DELTA_SOURCE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "common/base/crypto.h"
#include "common/base/run_view.h"
#include "common/net/ftp_client.h"
#include "common/release/delta_index.h"
#include "updater/file_source.h"

namespace tide::updater {

// Where a slot's patches are and what they must agree with.
struct DeltaPlace {
  std::string install_directory;
  // The delta folder's full remote path, ending in its separator.
  std::string remote_folder;
  std::string list_name;  // check_file_N: names the index and its files
  // The published list copy: the index must be for its bytes. The index
  // is fetched beside it, into a working file.
  std::string published_list;
  // A signed slot's key: the index must be signed by it. Null otherwise.
  const Ed25519PublicKey* key = nullptr;
  int try_count = 1;  // tries of each patch or copy, resuming between them
};

class DeltaSource final : public FileSource {
 public:
  DeltaSource(FtpClient& client, RunView& view, DeltaPlace place, FileSource& next);

  Brought Bring(const ChangedFile& file, PartFileInstaller& installer) override;

 private:
  enum class Way { kPatch, kCopy };
  const DeltaIndex* Index();
  bool TryWay(Way way, const ChangedFile& file, const std::string& remote, int64_t blob_size,
              int64_t new_size, PartFileInstaller& installer);
  bool FetchBlob(const ChangedFile& file, const std::string& remote, int64_t size,
                 const os::InsideFolder& folder);
  void Make(Way way, const ChangedFile& file, const os::InsideFolder& folder,
            int64_t new_size);

  FtpClient& client_;
  RunView& view_;
  const DeltaPlace place_;
  FileSource& next_;
  bool index_fetched_ = false;
  std::optional<DeltaIndex> index_;
  int64_t old_size_ = 0;  // the patch's base size, for Make
};

// The working file the index is fetched into, beside the published list.
inline constexpr char kIndexWorkingName[] = ".tide~index";

}  // namespace tide::updater

#endif  // TIDE_UPDATER_DELTA_SOURCE_H_
