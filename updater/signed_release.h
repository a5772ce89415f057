// The updater's side of signed releases: a slot configured with a public key
// (public_key_N) fetches "<check file>.sig" right after the published list
// and checks both before anything else is done for the slot. Runs on the
// update run's thread.
#ifndef TIDE_UPDATER_SIGNED_RELEASE_H_
#define TIDE_UPDATER_SIGNED_RELEASE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/release/config.h"
#include "common/net/ftp_client.h"
#include "common/base/run_view.h"

namespace tide::updater {

// Downloads the slot's .sig from the current remote directory (the remote
// program folder) into a private temporary folder, removed again before
// returning, and verifies it against the published list copy with the
// slot's public key. Logs the fetch line and then either the verified line
// or the one line that says why the release is refused. On success returns
// the SHA-256 (lower-case hex) of each published line's file, in list order;
// on any failure (no or bad key text, .sig missing or unreadable, malformed,
// from another key, not verifying, or a list that is not the signed one)
// returns nothing, and the caller abandons the slot. `transfer_size`
// receives the SIZE answer for the gauge.
std::optional<std::vector<std::string>> FetchAndVerifySignature(
    FtpClient& client, const ProgramSlot& slot, const std::string& published_list,
    RunView& view, int64_t& transfer_size);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_SIGNED_RELEASE_H_
