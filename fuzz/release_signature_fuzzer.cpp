// Fuzz target: a .sig of any bytes, up to some 200 KB, read and verified as
// the updater does (VerifyRelease with the configured key and program)
// against an AuditList of as many lines as the input asks for. Half the
// inputs are signed for real with the configured key before they are
// checked, so that the checks behind the signature (program names, list
// digest, line count) are reached too. Nothing may abort, throw or take the
// library past its limits; only a text within its list's bound is parsed.
//
// Input: byte 0 (bit 0: sign it), bytes 1-2 (the list's line count, 0 to
// 4095, little-endian), then the .sig text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/crypto.h"
#include "common/release/release_signature.h"
#include "fuzz/fuzz_check.h"

namespace {

const tide::Ed25519Seed& Seed() {
  static const tide::Ed25519Seed seed = *tide::FromHex<32>(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return seed;
}

const tide::Ed25519PublicKey& PublicKey() {
  static const tide::Ed25519PublicKey key = tide::Ed25519PublicKeyOf(Seed());
  return key;
}

std::string List(size_t lines) {
  std::string list;
  for (size_t i = 0; i < lines; ++i) {
    list += "/opt/Prog/f" + std::to_string(i) + "\t0123456789abcdef0123456789abcdef\r\n";
  }
  return list;
}

// `text` without a last "signature" line, and a true one over the rest.
std::string SignedForReal(std::string_view text) {
  const size_t at = text.rfind("signature ");
  if (at != std::string_view::npos && (at == 0 || text[at - 1] == '\n')) {
    text = text.substr(0, at);
  }
  std::string signed_text(text);
  if (!signed_text.empty() && signed_text.back() != '\n') signed_text += '\n';
  const tide::Sha256Digest digest = tide::Sha256Of(signed_text);
  const std::string_view message(reinterpret_cast<const char*>(digest.data()), digest.size());
  signed_text += "signature " + tide::ToHex(tide::Ed25519Sign(Seed(), message)) + "\n";
  return signed_text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tide::fuzz::ScratchFile list_file("PROG.MD5");
  if (size < 3) return 0;
  const bool sign = (data[0] & 1) != 0;
  const size_t lines = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) & 4095;
  const std::string list = List(lines);
  const std::filesystem::path& path = list_file.Write(list.data(), list.size());
  std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  if (sign) text = SignedForReal(text);

  const tide::ReleaseName expected{"Prog", "PROG.MD5"};
  const tide::VerifiedRelease release = tide::VerifyRelease(text, path, PublicKey(), expected);
  using tide::SignatureCheck;
  if (text.size() > tide::SignatureSizeLimit(lines)) {
    TIDE_FUZZ_CHECK(release.check == SignatureCheck::kMalformed);
  }
  if (release.check != SignatureCheck::kVerified) {
    TIDE_FUZZ_CHECK(release.file_digests.empty());
  } else {
    TIDE_FUZZ_CHECK(release.file_digests.size() == lines);
    TIDE_FUZZ_CHECK(tide::IsUtcTimestamp(release.released));
  }
  if (release.check == SignatureCheck::kVerified ||
      release.check == SignatureCheck::kOtherProgram) {
    TIDE_FUZZ_CHECK(!release.name.program_folder.empty() && !release.name.audit_list.empty());
  }
  // A text signed for real over its own lines (no CR to drop) never fails
  // on its signature.
  if (sign && text.find('\r') == std::string::npos) {
    TIDE_FUZZ_CHECK(release.check != SignatureCheck::kBadSignature);
  }
  return 0;
}
