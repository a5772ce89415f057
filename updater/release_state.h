// The rollback guard of signed slots: the release time of the newest
// verified release each slot installed, kept in a small state file
// (TIDE_PULL.STATE beside TIDE_PULL.INI). A slot that asks for it
// (refuse_older_release_N) refuses a verified release signed earlier: an
// attacker who holds an old release, validly signed, cannot bring back the
// faults it fixed. The times are the signed ones, so they cannot be forged.
//
// The file is text, one line per slot: the release time, TAB, the slot's
// install folder and AuditList name ("/opt/Apps/Prog/PROG.MD5"), LF. It is
// rewritten whole: written fresh beside it, never through a link, then
// renamed over it, under a lock (kStateLockName beside it) that keeps a
// concurrent run of another configuration file in the folder, or of the
// same one, from losing a record. Runs on the update run's thread.
#ifndef TIDE_UPDATER_RELEASE_STATE_H_
#define TIDE_UPDATER_RELEASE_STATE_H_

#include <filesystem>
#include <optional>
#include <string>

#include "common/release/config.h"

namespace tide::updater {

// The state file holds one line per slot; anything larger is not ours.
inline constexpr size_t kMaxReleaseStateBytes = 1 << 20;

struct InstalledRelease {
  bool readable = true;  // false: the file exists but cannot be read
  std::string released;  // empty: no release recorded for the slot
};

// The recorded release time of `slot` in `state_file`. A missing file or a
// link (not followed) records nothing; a file that cannot be read, that is
// not a regular file (a FIFO is never opened), that is larger than
// kMaxReleaseStateBytes, or whose text is not wholly lines of the form
// above (random bytes, a line cut short), is not readable: a damaged record
// must refuse as a missing one cannot.
InstalledRelease NewestInstalledRelease(const std::filesystem::path& state_file,
                                        const ProgramSlot& slot);

// Records `released` for `slot`, keeping the other slots' lines, under the
// state lock (waited for a few seconds at most). Throws IoError naming the
// file when it cannot be locked, read or written; the old file then stays
// as it was.
void RecordInstalledRelease(const std::filesystem::path& state_file, const ProgramSlot& slot,
                            const std::string& released);

// The install id file beside `state_file`: TIDE_PULL.ID beside
// TIDE_PULL.STATE, NAME.ID beside NAME.STATE. One line,
// "tide-install-id " and 32 lower-case hex digits.
std::filesystem::path InstallIdFileFor(const std::filesystem::path& state_file);

// This configuration's install id (32 lower-case hex digits), which places
// the machine in a staged rollout: read from its file, or, when there is
// none, drawn from the system's random source and written there whole under
// the state lock (a link at its name is replaced, never followed). It is
// drawn once and never leaves the machine. Nothing when the file is there
// but holds no id (it is then left as it is), or an id cannot be drawn or
// kept.
std::optional<std::string> InstallId(const std::filesystem::path& state_file);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_RELEASE_STATE_H_
