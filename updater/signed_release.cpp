#include "updater/signed_release.h"

#include <filesystem>
#include <system_error>

#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/release/release_signature.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::optional<std::vector<std::string>> FetchAndVerifySignature(
    FtpClient& client, const ProgramSlot& slot, const std::string& published_list,
    RunView& view, int64_t& transfer_size) {
  const std::string sig_name = slot.check_file + kSignatureSuffix;
  const std::optional<Ed25519PublicKey> key = ParsePublicKey(slot.public_key);
  if (!key) {
    view.Log("公開金鑰格式錯誤,無法驗證 " + sig_name + " 數位簽章");
    return std::nullopt;
  }

  std::string signature_text;
  try {
    FreshTempDir dir("tide-sig-");
    const fs::path local = dir.path() / "release.sig";
    transfer_size = client.Size(sig_name);
    view.Log("取得 " + sig_name + " 數位簽章");
    client.Download(sig_name, text::FromPath(local), /*overwrite=*/true, /*resume=*/false,
                    transfer_size);
    signature_text = ReadWholeFile(local);
  } catch (const Interrupted&) {
    throw;  // not a failed fetch: the run stops
  } catch (...) {
    view.Log("無法取得 " + sig_name + " 數位簽章");
    return std::nullopt;
  }

  VerifiedRelease release;
  try {
    release = VerifyRelease(signature_text, text::ToPath(published_list), *key);
  } catch (const Error&) {
    release.check = SignatureCheck::kListMismatch;  // the list copy cannot be read
  }
  switch (release.check) {
    case SignatureCheck::kVerified:
      view.Log(sig_name + " 數位簽章驗證成功 (" + release.released + ")");
      return std::move(release.file_digests);
    case SignatureCheck::kMalformed:
      view.Log(sig_name + " 數位簽章格式錯誤");
      break;
    case SignatureCheck::kOtherKey:
      view.Log(sig_name + " 不是以設定的公開金鑰簽署");
      break;
    case SignatureCheck::kBadSignature:
      view.Log(sig_name + " 數位簽章驗證失敗");
      break;
    case SignatureCheck::kListMismatch:
      view.Log(slot.check_file + " 稽核列表與數位簽章不符");
      break;
  }
  return std::nullopt;
}

}  // namespace tide::updater
