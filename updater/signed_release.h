// The updater's side of signed releases: a slot configured with a public key
// (public_key_N) fetches "<check file>.sig" right after the published list
// and checks both before anything else is done for the slot. Runs on the
// update run's thread.
#ifndef TIDE_UPDATER_SIGNED_RELEASE_H_
#define TIDE_UPDATER_SIGNED_RELEASE_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/release/config.h"
#include "common/net/ftp_client.h"
#include "common/base/run_view.h"

namespace tide::updater {

// The whole download of a release's texts, the published list and its
// .sig, must end within this (the connection's other limits hold as well).
// A program stays stopped while they come, and a server that trickles just
// more than the transfer span asks (1 KiB a minute) would otherwise hold
// the run for weeks within the list's size cap. Ten minutes bring the
// cap's 64 MiB at 110 KB/s; a real list of a few hundred KB comes in
// seconds on any link the updater serves.
inline constexpr std::chrono::minutes kReleaseTextWithin{10};

struct SlotRelease {
  // The SHA-256 (lower-case hex) of each published line's file, in list
  // order.
  std::vector<std::string> file_sha256;
  std::string released;  // the signed release time
  int rollout_percent = 100;  // the signed share of the fleet
  std::string list_sha256;    // of the published list, lower-case hex
};

// Downloads the slot's .sig from the current remote directory (the remote
// program folder) into a private temporary folder, removed again before
// returning, and verifies it against the published list copy with the
// slot's public key and the slot's program (its install folder's name and
// its check file). A .sig is never taken longer than its list can need
// (SignatureSizeLimit): with the server's SIZE above it nothing is fetched,
// without SIZE the download stops there. With refuse_older_release the
// release must not be older than the one recorded in `state_file`. A
// signature that expired before `now` (this machine's clock, in
// UtcTimestamp's form) is refused. Logs the
// fetch line and then either the verified line or the one line that says
// why the release is refused. On failure (no or bad key text, .sig missing,
// unreadable or too long, malformed, from another key, not verifying, for
// another program, a list that is not the signed one, expired, an older
// release or a state file that cannot be read) returns nothing, and the caller
// abandons the slot. `transfer_size` receives the SIZE answer for the gauge.
std::optional<SlotRelease> FetchAndVerifySignature(
    FtpClient& client, const ProgramSlot& slot, const std::filesystem::path& state_file,
    const std::string& published_list, const std::string& now, RunView& view,
    int64_t& transfer_size);

// After a signed slot's update ended with every file in place: records the
// release time for the rollback guard when the slot asks for it. A state
// file that cannot be written is logged; the run goes on.
void RecordSlotRelease(const ProgramSlot& slot, const std::filesystem::path& state_file,
                       const SlotRelease& release, RunView& view);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_SIGNED_RELEASE_H_
