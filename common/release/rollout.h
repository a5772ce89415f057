// Staged rollout: a release may be published to a share of the fleet first.
// Each updater draws once a random install id (kept in its state, never
// sent); a machine is in a release's share when a digest of its id and the
// release's AuditList falls below the share. The same machine and release
// always give the same answer, so raising the share only adds machines, and
// each release (another list) picks its own first machines.
//
// A signed release carries its share in its .sig. An unsigned one may have a
// plain text file beside its AuditList, "<AuditList name>.rollout":
//
//   rollout <0 to 100>
//   list <SHA-256 of the AuditList it is for, 64 lower-case hex digits>
//
// It holds for that list only: a new release published without a share
// leaves the file of the old one behind, and it then holds for nothing.
// Anyone who can write to the server can change such a file; only the
// signed share is protected. Every function may be called from any thread.
#ifndef TIDE_COMMON_RELEASE_ROLLOUT_H_
#define TIDE_COMMON_RELEASE_ROLLOUT_H_

#include <optional>
#include <string>
#include <string_view>

namespace tide {

inline constexpr char kRolloutSuffix[] = ".rollout";
// A rollout file is two short lines; a longer one is not fetched.
inline constexpr size_t kMaxRolloutFileBytes = 256;

// The text of a rollout file for the AuditList of digest `list_digest`.
std::string FormatRolloutFile(int percent, std::string_view list_digest);

// The share a rollout file gives the list of digest `list_digest`; nothing
// when the text is not a rollout file or is for another list.
std::optional<int> ParseRolloutFile(std::string_view text, std::string_view list_digest);

// The place of the machine of `install_id` in the release of `list_digest`:
// 0 to 99, evenly spread over ids. The machine is in a share of P percent
// when it is below P.
int RolloutPlace(std::string_view install_id, std::string_view list_digest);

// Whether the machine is in the release's share of `percent` (100 and more:
// every machine; 0 and less: none).
bool InRolloutShare(std::string_view install_id, std::string_view list_digest, int percent);

// A share given as text by an operator: a whole number from 0 to 100.
std::optional<int> ParseRolloutPercent(std::string_view text);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_ROLLOUT_H_
