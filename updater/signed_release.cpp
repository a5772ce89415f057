#include "updater/signed_release.h"

#include <system_error>

#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/release/audit_list.h"
#include "common/release/path_mapping.h"
#include "common/release/release_signature.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "updater/release_state.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;

// The .sig fetched within `limit` bytes; nullopt when the server holds a
// longer one. Throws when it cannot be fetched.
std::optional<std::string> FetchBounded(FtpClient& client, const std::string& sig_name,
                                        size_t limit, int64_t& transfer_size) {
  FreshTempDir dir("tide-sig-");
  const fs::path local = dir.path() / "release.sig";
  const auto bound = static_cast<int64_t>(limit);
  if (transfer_size > bound) return std::nullopt;
  // One byte more than may be taken, so that a longer file shows as one.
  const int64_t cap = transfer_size >= 0 ? transfer_size : bound + 1;
  try {
    client.Download(sig_name, text::FromPath(local), /*overwrite=*/true, /*resume=*/false, cap,
                    kReleaseTextWithin);
  } catch (...) {
    std::error_code ec;
    const auto got = fs::file_size(local, ec);
    if (!ec && static_cast<int64_t>(got) > bound) return std::nullopt;
    throw;
  }
  FileBytes read = ReadFileBytes(local, limit + 1);
  if (read.status != FileReadStatus::kRead) throw IoError("cannot read " + text::FromPath(local));
  if (read.bytes.size() > limit) return std::nullopt;
  return std::move(read.bytes);
}

// The .sig's text, fetched within what the list can need; nothing when it
// cannot be had, the line that says why logged.
std::optional<std::string> FetchSignatureText(FtpClient& client, const std::string& sig_name,
                                              const std::string& published_list,
                                              RunView& view, int64_t& transfer_size) {
  std::optional<std::string> signature_text;
  try {
    const size_t limit = SignatureSizeLimit(LoadListLines(text::ToPath(published_list)).size());
    transfer_size = client.Size(sig_name);
    view.Log("取得 " + sig_name + " 數位簽章");
    signature_text = FetchBounded(client, sig_name, limit, transfer_size);
  } catch (const Interrupted&) {
    throw;  // not a failed fetch: the run stops
  } catch (...) {
    view.Log("無法取得 " + sig_name + " 數位簽章");
    return std::nullopt;
  }
  if (!signature_text) {
    // Longer than any .sig of this list: not read at all.
    view.Log(sig_name + " 數位簽章格式錯誤");
  }
  return signature_text;
}

// The line that says why a release that did not verify is refused.
std::string RefusalLine(const VerifiedRelease& release, const std::string& sig_name,
                        const ProgramSlot& slot) {
  switch (release.check) {
    case SignatureCheck::kVerified:
      break;
    case SignatureCheck::kMalformed:
      return sig_name + " 數位簽章格式錯誤";
    case SignatureCheck::kOtherKey:
      return sig_name + " 不是以設定的公開金鑰簽署";
    case SignatureCheck::kBadSignature:
      return sig_name + " 數位簽章驗證失敗";
    case SignatureCheck::kOtherProgram:
      return sig_name + " 是其他程式的數位簽章 (" + release.name.program_folder + ", " +
             release.name.audit_list + ")";
    case SignatureCheck::kListMismatch:
      return slot.check_file + " 稽核列表與數位簽章不符";
  }
  return "";
}

// The rollback guard: with refuse_older_release, a release older than the
// one the slot installed last is refused, and so is any when the state file
// cannot be read (the line that says why logged).
bool IsNotOlderThanInstalled(const VerifiedRelease& release, const std::string& sig_name,
                             const ProgramSlot& slot, const fs::path& state_file,
                             RunView& view) {
  if (!slot.refuse_older_release) return true;
  const InstalledRelease installed = NewestInstalledRelease(state_file, slot);
  if (!installed.readable) {
    view.Log("無法讀取 " + text::FromPath(state_file.filename()) + ",無法檢查 " + sig_name +
             " 的發行時間");
    return false;
  }
  // The times are of one fixed form, so text order is time order.
  if (release.released < installed.released) {
    view.Log(sig_name + " 的發行時間 (" + release.released + ") 早於已安裝的版本 (" +
             installed.released + "),拒絕更新");
    return false;
  }
  return true;
}

// Freshness: a signature past its expiry is refused, so that whoever holds
// back every new release cannot freeze the machine unnoticed. The time
// compared with is this machine's clock.
bool IsNotExpired(const VerifiedRelease& release, const std::string& sig_name,
                  const std::string& now, RunView& view) {
  if (release.terms.expires.empty() || now < release.terms.expires) return true;
  view.Log(sig_name + " 數位簽章已於 " + release.terms.expires + " 過期 (本機時間 " + now +
           "),拒絕更新");
  return false;
}

}  // namespace

std::optional<SlotRelease> FetchAndVerifySignature(
    FtpClient& client, const ProgramSlot& slot, const fs::path& state_file,
    const std::string& published_list, const std::string& now, RunView& view,
    int64_t& transfer_size) {
  const std::string sig_name = slot.check_file + kSignatureSuffix;
  const std::optional<Ed25519PublicKey> key = ParsePublicKey(slot.public_key);
  if (!key) {
    view.Log("公開金鑰格式錯誤,無法驗證 " + sig_name + " 數位簽章");
    return std::nullopt;
  }
  const std::optional<std::string> signature_text =
      FetchSignatureText(client, sig_name, published_list, view, transfer_size);
  if (!signature_text) return std::nullopt;

  const ReleaseName expected{GetMainDir(slot.install_directory, kLocalSeparator),
                             slot.check_file};
  VerifiedRelease release;
  try {
    release = VerifyRelease(*signature_text, text::ToPath(published_list), *key, expected);
  } catch (const Error&) {
    release.check = SignatureCheck::kListMismatch;  // the list copy cannot be read
  }
  if (release.check != SignatureCheck::kVerified) {
    view.Log(RefusalLine(release, sig_name, slot));
    return std::nullopt;
  }
  if (!IsNotExpired(release, sig_name, now, view)) return std::nullopt;
  if (!IsNotOlderThanInstalled(release, sig_name, slot, state_file, view)) return std::nullopt;
  view.Log(sig_name + " 數位簽章驗證成功 (" + release.released + ")");
  return SlotRelease{std::move(release.file_digests), std::move(release.released),
                     release.terms.rollout_percent, std::move(release.list_digest)};
}

void RecordSlotRelease(const ProgramSlot& slot, const fs::path& state_file,
                       const SlotRelease& release, RunView& view) {
  if (!slot.refuse_older_release) return;
  try {
    RecordInstalledRelease(state_file, slot, release.released);
  } catch (const Error&) {
    view.Log("無法寫入 " + text::FromPath(state_file.filename()) + " 發行時間");
  }
}

}  // namespace tide::updater
