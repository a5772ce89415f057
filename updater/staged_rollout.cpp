#include "updater/staged_rollout.h"

#include <cstddef>
#include <string_view>

#include "common/base/crypto.h"
#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/release/audit_list.h"
#include "common/release/rollout.h"
#include "updater/list_lines.h"
#include "updater/release_state.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;

// What the installed folder holds of the release.
enum class Installed { kNothing, kPart, kAll };

// kAll when every published line stands in the local list (nothing would be
// downloaded: the machine has the release, whatever else the folder holds);
// kNothing when no file the published list names is installed (a new
// install; files of its own, such as settings, do not count).
Installed WhatIsInstalled(const RolloutQuestion& question) {
  // Both lists held as compactly as the sync pass holds them: this runs for
  // every slot, up to date or not, before the pass.
  LineKeys local_lines, local_paths;
  {
    const ListLines local(question.local_list);
    local_lines.Reserve(local.size());
    local_paths.Reserve(local.size());
    for (size_t i = 0; i < local.size(); ++i) {
      local_lines.Add(local[i]);
      local_paths.Add(SplitAuditLine(local[i]).path);
    }
  }
  local_lines.Seal();
  local_paths.Seal();
  bool all = true, any = false;
  const ListLines published(question.published_list);
  for (size_t i = 0; i < published.size(); ++i) {
    all = all && local_lines.Contains(published[i]);
    any = any || local_paths.Contains(SplitAuditLine(published[i]).path);
  }
  if (all) return Installed::kAll;
  return any ? Installed::kPart : Installed::kNothing;
}

// The share of an unsigned release: its rollout file, when the server has
// one for this list. 100 otherwise.
int UnsignedShare(FtpClient& client, const RolloutQuestion& question,
                  const std::string& list_digest) {
  const std::string name = question.slot->check_file + kRolloutSuffix;
  try {
    // Asked by SIZE only: a slot of a release without one costs one command.
    const int64_t size = client.Size(name);
    if (size < 0 || size > static_cast<int64_t>(kMaxRolloutFileBytes)) return 100;
    FreshTempDir dir("tide-rollout-");
    const fs::path local = dir.path() / "release.rollout";
    client.Download(name, text::FromPath(local), /*overwrite=*/true, /*resume=*/false,
                    size, kReleaseTextWithin);
    const FileBytes read = ReadFileBytes(local, kMaxRolloutFileBytes + 1);
    if (read.status != FileReadStatus::kRead) return 100;
    return ParseRolloutFile(read.bytes, list_digest).value_or(100);
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    return 100;  // no rollout file: the release is for every machine
  }
}

}  // namespace

std::optional<int> HeldByRollout(const RolloutQuestion& question, FtpClient& client,
                                 RunView& view) {
  if (question.ignore_rollout) return std::nullopt;
  if (question.signed_release != nullptr && question.signed_release->rollout_percent >= 100) {
    return std::nullopt;
  }
  // A machine that has the release keeps it, whatever the share now (a
  // paused rollout never takes it back); one with nothing takes it.
  if (WhatIsInstalled(question) != Installed::kPart) return std::nullopt;
  const fs::path published = text::ToPath(question.published_list);

  const std::string list_digest = question.signed_release != nullptr
                                      ? question.signed_release->list_sha256
                                      : ToHex(Sha256OfFile(published));
  const int share = question.signed_release != nullptr
                        ? question.signed_release->rollout_percent
                        : UnsignedShare(client, question, list_digest);
  if (share >= 100) return std::nullopt;
  const std::string& check_file = question.slot->check_file;
  const std::optional<std::string> id = InstallId(question.state_file);
  if (!id) {
    view.Log("無法取得 " + text::FromPath(InstallIdFileFor(question.state_file).filename()) +
             " 安裝識別碼," + check_file + " 的分批發行暫不更新");
    return share;
  }
  if (InRolloutShare(*id, list_digest, share)) return std::nullopt;
  view.Log(check_file + " 的發行尚未推送至此電腦 (推送比例 " + std::to_string(share) +
           "%),保留已安裝的版本");
  return share;
}

}  // namespace tide::updater
