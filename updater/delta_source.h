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
#include <string_view>
#include <vector>

#include "common/base/crypto.h"
#include "common/base/run_view.h"
#include "common/net/ftp_client.h"
#include "common/release/delta_index.h"
#include "updater/file_source.h"
#include "updater/update_run.h"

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
  // A signed slot's key: the index must be signed by it.
  std::optional<Ed25519PublicKey> key;
  int try_count = 1;  // tries of each patch or copy, resuming between them
  // Waits `pause_ms` before each try with the gauge at 0, as a download
  // does, to spare a busy server; null: no wait (a dry run).
  UpdaterEnvironment* env = nullptr;
  int pause_ms = 0;
};

class DeltaSource final : public FileSource {
 public:
  DeltaSource(FtpClient& client, RunView& view, DeltaPlace place, FileSource& next);
  // The same place and the index `fetched` already holds, over another
  // connection: an extra transfer connection's source.
  DeltaSource(FtpClient& client, RunView& view, const DeltaSource& fetched, FileSource& next);

  Brought Bring(const ChangedFile& file, PartFileInstaller& installer) override;
  // A file the index offers no way for goes straight to the next source,
  // which may send its first commands now; one it offers a way for starts
  // with the way's own commands, in Bring.
  void Prepare(const ChangedFile& file) override;
  std::vector<std::string> PatchBases(std::string_view md5) override;
  // Fetches the index now, if it is not yet: before the pass's batch of
  // files begins, so that a front end does not count it as one of them.
  // Null when there is none this slot may take.
  const DeltaIndex* Index();

  // What Bring would fetch first for `file`, whose own size on the server
  // is `file_size`, by the index and the server's SIZE of it, without
  // fetching anything: its way ("patch" or "copy") and bytes. Nothing when
  // the file itself would come.
  struct Planned {
    const char* way;
    int64_t bytes;
  };
  std::optional<Planned> Plan(const ChangedFile& file, int64_t file_size);

 private:
  enum class Way { kPatch, kCopy };
  struct Choice {
    Way way;
    std::string remote;
    int64_t size;      // of the patch or copy
    int64_t new_size;  // of what it makes
    int64_t old_size;  // of a patch's base
  };
  // The ways the index offers for `file`, in the order they are tried.
  std::vector<Choice> WaysFor(const ChangedFile& file);
  bool TryWay(const Choice& way, const ChangedFile& file, PartFileInstaller& installer);
  bool FetchBlob(const ChangedFile& file, const std::string& remote, int64_t size,
                 const os::InsideFolder& folder);
  void Make(const Choice& way, const ChangedFile& file, const os::InsideFolder& folder);

  FtpClient& client_;
  RunView& view_;
  const DeltaPlace place_;
  FileSource& next_;
  bool index_fetched_ = false;
  std::optional<DeltaIndex> index_;
};

// The working file the index is fetched into, beside the published list.
inline constexpr char kIndexWorkingName[] = ".tide~index";

}  // namespace tide::updater

#endif  // TIDE_UPDATER_DELTA_SOURCE_H_
