#include "common/release/release_signature.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/release/audit_list.h"
#include "common/release/rollout.h"
#include "common/base/ascii.h"
#include "common/base/errors.h"
#include "common/platform/fs.h"
#include "common/platform/secret_file.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"

namespace tide {
namespace {

constexpr std::string_view kVersionLine = "tide-signature 2";
constexpr std::string_view kTermsVersionLine = "tide-signature 3";
constexpr std::string_view kPublicPrefix = "ed25519:";
constexpr std::string_view kSecretPrefix = "ed25519-secret:";
constexpr std::string_view kKey = "key ";
constexpr std::string_view kProgram = "program ";
constexpr std::string_view kAuditList = "auditlist ";
constexpr std::string_view kReleased = "released ";
constexpr std::string_view kRollout = "rollout ";
constexpr std::string_view kExpires = "expires ";
constexpr std::string_view kNever = "never";
constexpr std::string_view kList = "list ";
constexpr std::string_view kFile = "file ";
constexpr std::string_view kSignature = "signature ";
// A key file is one short line; anything much longer is not one.
constexpr size_t kKeyFileLimit = 4096;
// Each name may be this long; no file system has longer names.
constexpr size_t kMaxNameBytes = 4096;
// The lines before the first "file" line and the signature line: the fixed
// ones, the two names and room to spare.
constexpr size_t kFixedLinesBytes = 1024 + 2 * kMaxNameBytes;
// One "file" line: its word, 64 digits, CR LF at most.
constexpr size_t kFileLineBytes = 5 + 64 + 2;
// The lines a version 2 .sig has besides its "file" lines; version 3 has
// its two terms lines more.
constexpr size_t kFixedLineCount = 7;
constexpr size_t kTermsLineCount = 2;

std::string_view TrimLine(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ReadKeyFile(const std::filesystem::path& file) {
  FileBytes read = ReadFileBytes(file, kKeyFileLimit + 1);
  if (read.status != FileReadStatus::kRead) {
    throw Error("cannot read key file " + text::FromPath(file));
  }
  return std::move(read.bytes);
}

// "<prefix><hex>" and nothing else.
template <size_t N>
std::optional<std::array<uint8_t, N>> AfterPrefix(std::string_view line,
                                                  std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return FromHex<N>(line.substr(prefix.size()));
}

// Splits at LF; a CR before the LF is dropped; a final LF does not make an
// empty last line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A name as the format holds it: not empty, not too long, no control
// character (UTF-8 bytes are taken as they are).
bool IsNameText(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameBytes) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool IsDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What the signature covers: a digest of the signed lines, so that the
// message handed to the library has one small size for any release.
Sha256Digest SignedDigest(std::string_view signed_lines) { return Sha256Of(signed_lines); }

std::string_view DigestBytes(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

std::string FormatPublicKey(const Ed25519PublicKey& key) {
  return std::string(kPublicPrefix) + ToHex(key);
}

std::optional<Ed25519PublicKey> ParsePublicKey(std::string_view text) {
  return AfterPrefix<32>(TrimLine(text), kPublicPrefix);
}

Ed25519PublicKey ReadPublicKeyFile(const std::filesystem::path& file) {
  const std::optional<Ed25519PublicKey> key = ParsePublicKey(ReadKeyFile(file));
  if (!key) {
    throw Error("no public key in " + text::FromPath(file) +
                " (one line: ed25519: and 64 hexadecimal digits)");
  }
  return *key;
}

Ed25519Seed ReadSecretKeyFile(const std::filesystem::path& file) {
  const std::string problem = os::OwnerOnlyProblem(file);
  if (!problem.empty()) {
    throw Error("secret key file " + text::FromPath(file) + " refused: " + problem);
  }
  const std::optional<Ed25519Seed> seed =
      AfterPrefix<32>(TrimLine(ReadKeyFile(file)), kSecretPrefix);
  if (!seed) {
    throw Error("no secret key in " + text::FromPath(file) +
                " (one line: ed25519-secret: and 64 hexadecimal digits)");
  }
  return *seed;
}

Ed25519PublicKey MakeKeyFiles(const std::filesystem::path& secret_file,
                              const std::filesystem::path& public_file) {
  std::error_code ec;
  for (const std::filesystem::path& file : {secret_file, public_file}) {
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
      throw Error("will not overwrite " + text::FromPath(file));
    }
  }
  const Ed25519KeyPair pair = GenerateEd25519KeyPair();
  os::CreateOwnerOnlyFile(secret_file,
                          std::string(kSecretPrefix) + ToHex(pair.seed) + "\n");
  // Created fresh too (a link planted at its name is not followed), then
  // opened for others to read.
  try {
    os::CreateOwnerOnlyFile(public_file, FormatPublicKey(pair.public_key) + "\n");
  } catch (const Error&) {
    // No half-made pair: a secret key without its public key is of no use.
    std::filesystem::remove(secret_file, ec);
    throw;
  }
  std::filesystem::permissions(
      public_file, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add, ec);
  return pair.public_key;
}

namespace {

bool IsSharePercent(int percent) { return percent >= 0 && percent <= 100; }

// The whole .sig of a release whose digests are known.
std::string ComposeSignature(const ReleaseName& name, const Ed25519Seed& seed,
                             const std::string& released, const ReleaseTerms& terms,
                             const std::string& list_digest,
                             const std::vector<std::string>& file_digests) {
  if (!IsNameText(name.program_folder) || !IsNameText(name.audit_list)) {
    throw Error("cannot sign: a program or AuditList name the signature cannot hold");
  }
  if (!IsUtcTimestamp(released)) throw Error("cannot sign: malformed release time " + released);
  if (!IsSharePercent(terms.rollout_percent)) {
    throw Error("cannot sign: a share of " + std::to_string(terms.rollout_percent) + " %");
  }
  if (!terms.expires.empty() && !IsUtcTimestamp(terms.expires)) {
    throw Error("cannot sign: malformed expiry time " + terms.expires);
  }
  const bool plain = terms == ReleaseTerms{};
  std::string text;
  text.append(plain ? kVersionLine : kTermsVersionLine).append("\n");
  text.append(kKey).append(FormatPublicKey(Ed25519PublicKeyOf(seed))).append("\n");
  text.append(kProgram).append(name.program_folder).append("\n");
  text.append(kAuditList).append(name.audit_list).append("\n");
  text.append(kReleased).append(released).append("\n");
  if (!plain) {
    text.append(kRollout).append(std::to_string(terms.rollout_percent)).append("\n");
    text.append(kExpires).append(terms.expires.empty() ? kNever : terms.expires).append("\n");
  }
  text.append(kList).append(list_digest).append("\n");
  for (const std::string& digest : file_digests) text.append(kFile).append(digest).append("\n");
  const std::string signature = ToHex(Ed25519Sign(seed, DigestBytes(SignedDigest(text))));
  text.append(kSignature).append(signature).append("\n");
  return text;
}

}  // namespace

std::string SignRelease(const std::filesystem::path& list_file, const ReleaseName& name,
                        const Ed25519Seed& seed, const std::string& released,
                        const ReleaseTerms& terms) {
  const std::string list = ReadWholeFile(list_file);
  std::vector<std::string> file_digests;
  for (const std::string& line : LoadListLines(list_file)) {
    const std::string path(SplitAuditLine(line).path);
    // The long form reaches deep folders and odd names (Windows).
    file_digests.push_back(ToHex(Sha256OfFile(os::LongPath(path))));
  }
  return ComposeSignature(name, seed, released, terms, ToHex(Sha256Of(list)), file_digests);
}

std::string ResignRelease(std::string_view signature_text, const std::filesystem::path& list_file,
                          const Ed25519Seed& seed, const ReleaseName& expected,
                          const ReleaseTerms& terms) {
  const VerifiedRelease old =
      VerifyRelease(signature_text, list_file, Ed25519PublicKeyOf(seed), expected);
  switch (old.check) {
    case SignatureCheck::kVerified:
      break;
    case SignatureCheck::kMalformed:
      throw Error("the signature on the server is malformed");
    case SignatureCheck::kOtherKey:
    case SignatureCheck::kBadSignature:
      throw Error("the signature on the server is not made with this key");
    case SignatureCheck::kOtherProgram:
      throw Error("the signature on the server is for another program (" +
                  old.name.program_folder + ", " + old.name.audit_list + ")");
    case SignatureCheck::kListMismatch:
      throw Error("the AuditList on the server is not the one signed");
  }
  return ComposeSignature(old.name, seed, old.released, terms, old.list_digest,
                          old.file_digests);
}

size_t SignatureSizeLimit(size_t list_lines) {
  return kFixedLinesBytes + kFileLineBytes * list_lines;
}

std::string UtcTimestamp() { return UtcTimestampOf(std::chrono::system_clock::now()); }

std::string UtcTimestampOf(std::chrono::system_clock::time_point time) {
  // The calendar of <chrono> is the same on every platform, unlike the
  // thread-safe forms of gmtime (gmtime_r, gmtime_s).
  using namespace std::chrono;
  const sys_seconds now = floor<seconds>(time);
  const sys_days today = floor<days>(now);
  const year_month_day date(today);
  const hh_mm_ss<seconds> of_day(now - today);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(of_day.hours().count()), static_cast<int>(of_day.minutes().count()),
                static_cast<int>(of_day.seconds().count()));
  return text;
}

bool IsUtcTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  return text.size() == 20 && IsDigits(text.substr(0, 4)) && text[4] == '-' &&
         IsDigits(text.substr(5, 2)) && text[7] == '-' && IsDigits(text.substr(8, 2)) &&
         text[10] == 'T' && IsDigits(text.substr(11, 2)) && text[13] == ':' &&
         IsDigits(text.substr(14, 2)) && text[16] == ':' && IsDigits(text.substr(17, 2)) &&
         text[19] == 'Z';
}

namespace {

// What the lines of a .sig say, before the signature is checked.
struct SignatureFields {
  Ed25519PublicKey named{};
  std::string_view program, audit_list, released;
  ReleaseTerms terms;
  Sha256Digest list_digest{};
  std::vector<std::string> file_digests;
  Ed25519Signature signature{};
};

// The terms lines of version 3 (`rollout`, `expires`) into `terms`; false
// when they are not of that form.
bool ParseTermsLines(std::string_view rollout, std::string_view expires_line,
                     ReleaseTerms& terms) {
  if (!rollout.starts_with(kRollout) || !expires_line.starts_with(kExpires)) return false;
  const std::optional<int> share = ParseRolloutPercent(rollout.substr(kRollout.size()));
  const std::string_view expires = expires_line.substr(kExpires.size());
  if (!share || (expires != kNever && !IsUtcTimestamp(expires))) return false;
  terms.rollout_percent = *share;
  if (expires != kNever) terms.expires = std::string(expires);
  return true;
}

// The fields of a version 2 or 3 .sig; nothing when it is not one.
std::optional<SignatureFields> ParseSignature(const std::vector<std::string_view>& lines) {
  if (lines.empty() || (lines[0] != kVersionLine && lines[0] != kTermsVersionLine)) {
    return std::nullopt;
  }
  // The list line and the file lines come after the terms lines, if any.
  const size_t terms_lines = lines[0] == kTermsVersionLine ? kTermsLineCount : 0;
  const size_t list_at = 5 + terms_lines;
  if (lines.size() < kFixedLineCount + terms_lines) return std::nullopt;
  SignatureFields fields;
  const std::optional<Ed25519PublicKey> named =
      AfterPrefix<32>(lines[1], std::string(kKey) + std::string(kPublicPrefix));
  if (!named || !lines[2].starts_with(kProgram) || !lines[3].starts_with(kAuditList) ||
      !lines[4].starts_with(kReleased)) {
    return std::nullopt;
  }
  fields.named = *named;
  fields.program = lines[2].substr(kProgram.size());
  fields.audit_list = lines[3].substr(kAuditList.size());
  fields.released = lines[4].substr(kReleased.size());
  if (!IsNameText(fields.program) || !IsNameText(fields.audit_list) ||
      !IsUtcTimestamp(fields.released)) {
    return std::nullopt;
  }
  if (terms_lines > 0 && !ParseTermsLines(lines[5], lines[6], fields.terms)) return std::nullopt;
  const std::optional<Sha256Digest> list_digest = AfterPrefix<32>(lines[list_at], kList);
  const std::optional<Ed25519Signature> signature = AfterPrefix<64>(lines.back(), kSignature);
  if (!list_digest || !signature) return std::nullopt;
  fields.list_digest = *list_digest;
  fields.signature = *signature;
  for (size_t i = list_at + 1; i + 1 < lines.size(); ++i) {
    const std::optional<Sha256Digest> digest = AfterPrefix<32>(lines[i], kFile);
    if (!digest) return std::nullopt;
    fields.file_digests.push_back(ToHex(*digest));
  }
  return fields;
}

}  // namespace

VerifiedRelease VerifyRelease(std::string_view signature_text,
                              const std::filesystem::path& list_file,
                              const Ed25519PublicKey& key, const ReleaseName& expected) {
  VerifiedRelease result;
  result.check = SignatureCheck::kMalformed;
  const std::string list = ReadWholeFile(list_file);
  const size_t list_lines = LoadListLines(list_file).size();
  // Bounded before anything is parsed: a forged .sig of any size costs no
  // more than the list it claims to sign.
  if (signature_text.size() > SignatureSizeLimit(list_lines)) return result;
  const std::vector<std::string_view> lines = SplitLines(signature_text);
  std::optional<SignatureFields> fields = ParseSignature(lines);
  if (!fields) return result;

  // The signature is checked with the expected key only; the named key
  // just tells the operator why a release from another signer is refused.
  if (fields->named != key) {
    result.check = SignatureCheck::kOtherKey;
    return result;
  }
  Sha256 signed_lines;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    signed_lines.Update(lines[i]);
    signed_lines.Update("\n");
  }
  if (!Ed25519Verify(key, DigestBytes(signed_lines.Final()), fields->signature)) {
    result.check = SignatureCheck::kBadSignature;
    return result;
  }
  result.released = std::string(fields->released);
  result.name = {std::string(fields->program), std::string(fields->audit_list)};
  // One key may sign several programs: a release of another one (whose
  // folder may lie inside this one's) must not install here.
  if (!EqualsIgnoringAsciiCase(fields->program, expected.program_folder) ||
      !EqualsIgnoringAsciiCase(fields->audit_list, expected.audit_list)) {
    result.check = SignatureCheck::kOtherProgram;
    return result;
  }
  if (ToHex(Sha256Of(list)) != ToHex(fields->list_digest) ||
      list_lines != fields->file_digests.size()) {
    result.check = SignatureCheck::kListMismatch;
    return result;
  }
  result.check = SignatureCheck::kVerified;
  result.file_digests = std::move(fields->file_digests);
  result.terms = std::move(fields->terms);
  result.list_digest = ToHex(fields->list_digest);
  return result;
}

}  // namespace tide
