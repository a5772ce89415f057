// The updater's side of staged rollout (common/release/rollout.h): after the
// published list (and, for a signed slot, its verified .sig) the slot asks
// whether this machine is in the release's share. Runs on the update run's
// thread.
#ifndef TIDE_UPDATER_STAGED_ROLLOUT_H_
#define TIDE_UPDATER_STAGED_ROLLOUT_H_

#include <filesystem>
#include <optional>
#include <string>

#include "common/base/run_view.h"
#include "common/net/ftp_client.h"
#include "common/release/config.h"
#include "updater/signed_release.h"

namespace tide::updater {

struct RolloutQuestion {
  const ProgramSlot* slot = nullptr;
  std::filesystem::path state_file;  // the install id is kept beside it
  std::string local_list;            // the LocalAuditList just written
  std::string published_list;        // the published list's copy
  // The verified release of a signed slot; null for an unsigned slot,
  // whose share comes from "<check file>.rollout" on the server.
  const SlotRelease* signed_release = nullptr;
  bool ignore_rollout = false;  // --ignore-rollout or ignore_rollout
};

// The share that keeps this machine from the release, when it does; the
// slot then keeps what it has and the one line saying so is logged.
// Nothing when the slot goes on: the release is for every machine, every
// published line stands in the local list already (nothing would be
// downloaded), no file the published list names is installed yet (a new
// install takes the current release), the machine is in the share, or the
// question is to be ignored. An unsigned slot fetches its
// rollout file (from the current remote folder) only when the answer
// depends on it; a missing or unreadable one, or one for another list, is
// no share. An install id that cannot be had keeps the machine out (with
// its own line).
std::optional<int> HeldByRollout(const RolloutQuestion& question, FtpClient& client,
                                 RunView& view);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_STAGED_ROLLOUT_H_
