// Signed releases. A publisher that holds an Ed25519 secret key puts, beside
// the AuditList on the server, "<AuditList name>.sig": a small text file that
// names the program the release is for and holds SHA-256 digests of the
// AuditList's exact bytes and of every file it lists, and an Ed25519
// signature over them. An updater configured with the matching public key
// refuses a release that does not verify, or that is for another program.
// The AuditList itself is unchanged, so programs that only read AuditLists
// see nothing new.
//
// The .sig format, version 2 (ASCII but for the two names, which are UTF-8;
// every line ends in LF; a reader also takes CR LF):
//
//   tide-signature 2
//   key ed25519:<64 hex digits: the signer's public key>
//   program <the program folder's name>
//   auditlist <the AuditList's file name>
//   released <UTC time the publisher signed: YYYY-MM-DDTHH:MM:SSZ>
//   list <64 hex digits: SHA-256 of the AuditList file, byte for byte>
//   file <64 hex digits: SHA-256 of the file named by AuditLine 1>
//   file ...                      (one line per AuditLine, in list order)
//   signature <128 hex digits: Ed25519 signature (RFC 8032)>
//
// Version 3 is version 2 with two more lines after "released", written only
// when the publisher asks for either (so that a release without them stays
// readable by every updater that reads version 2):
//
//   rollout <0 to 100: the share of the fleet, in percent, the release is for>
//   expires <UTC time after which the signature is not taken, or "never">
//
// The signature is over the SHA-256 digest (32 bytes) of every line before
// it, each with its LF: a fixed-size message whatever the number of files.
// Hex digits are lower case. A list of no files has no "file" line. A name
// holds no control character. Version 1 (no program lines, the lines
// themselves signed) is no longer taken: it cannot say which program it is
// for.
//
// Key texts: a public key is one line, "ed25519:" and 64 hex digits (the
// form the publisher logs and TIDE_PULL.INI holds as public_key_N); a secret
// key file holds one line, "ed25519-secret:" and 64 hex digits (the RFC 8032
// seed), and must be readable by its owner only.
//
// Every function may be called from any thread.
#ifndef TIDE_COMMON_RELEASE_RELEASE_SIGNATURE_H_
#define TIDE_COMMON_RELEASE_RELEASE_SIGNATURE_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/crypto.h"

namespace tide {

inline constexpr char kSignatureSuffix[] = ".sig";

// "ed25519:" + 64 hex digits.
std::string FormatPublicKey(const Ed25519PublicKey& key);
// The key of a public key text; blanks, CR and LF around it do not count.
// Nothing on any other text.
std::optional<Ed25519PublicKey> ParsePublicKey(std::string_view text);

// Reads a public key file (one line). Throws Error with a message naming the
// file when it cannot be read or holds no public key.
Ed25519PublicKey ReadPublicKeyFile(const std::filesystem::path& file);
// Reads a secret key file. Throws Error naming the file when it cannot be
// read, may be read by others than its owner, or holds no secret key.
Ed25519Seed ReadSecretKeyFile(const std::filesystem::path& file);

// Makes a new key pair: the secret key file is created for its owner only
// and never over an existing file; the public key file holds one line. When
// either file exists nothing is written. Throws Error naming the file.
// Returns the public key.
Ed25519PublicKey MakeKeyFiles(const std::filesystem::path& secret_file,
                              const std::filesystem::path& public_file);

// Which program a release is for: the program folder's name (the last
// component of the publisher's source folder and of the updater's install
// folder, also the remote folder's name) and the AuditList's file name.
struct ReleaseName {
  std::string program_folder;
  std::string audit_list;
};

// What a signed release says beyond its files: the share of the fleet it
// is for and when its signature stops being taken. The defaults are a
// version 2 .sig's: every machine, for ever.
struct ReleaseTerms {
  int rollout_percent = 100;  // 0 to 100
  std::string expires;        // UtcTimestamp's form; empty: never
  bool operator==(const ReleaseTerms&) const = default;
};

// The .sig text for the AuditList file `list_file` of program `name`:
// digests of its bytes and of the file each of its lines names (the path
// field, as written), signed with `seed`. `released` is the time to record
// (UtcTimestamp's form). Version 2 with the default `terms`, else version 3.
// Throws Error when a name, a time or the share cannot be written in the
// format, IoError when the list or a listed file cannot be read.
std::string SignRelease(const std::filesystem::path& list_file, const ReleaseName& name,
                        const Ed25519Seed& seed, const std::string& released,
                        const ReleaseTerms& terms = {});

// The .sig `signature_text` of the release `expected`, whose list is
// `list_file`, signed again with `seed` and new `terms`: the release time
// and every digest stay, so nothing of the release is read but its list.
// Throws Error saying why when the old .sig does not verify with the key
// of `seed` for that program and list (a release of another signer is
// never signed over).
std::string ResignRelease(std::string_view signature_text, const std::filesystem::path& list_file,
                          const Ed25519Seed& seed, const ReleaseName& expected,
                          const ReleaseTerms& terms);

// The longest .sig a list of `list_lines` lines can need (its file lines,
// the fixed lines and two names of any sensible length). A longer text is
// refused unread.
size_t SignatureSizeLimit(size_t list_lines);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ". Two such times compare
// as texts in the order of time.
std::string UtcTimestamp();
// `time` in that form.
std::string UtcTimestampOf(std::chrono::system_clock::time_point time);
// Whether `text` is a time of that form (digits where digits belong).
bool IsUtcTimestamp(std::string_view text);

enum class SignatureCheck {
  kVerified,
  kMalformed,     // not a .sig of version 2 or 3, or longer than its list can need
  kOtherKey,      // signed, but names another public key
  kBadSignature,  // the signature does not verify with the expected key
  kOtherProgram,  // verified, but for another program folder or AuditList
  kListMismatch,  // verified, but the AuditList differs from the one signed
};

struct VerifiedRelease {
  SignatureCheck check = SignatureCheck::kMalformed;
  std::string released;
  // With kOtherProgram or kVerified: the names the release is for.
  ReleaseName name;
  // With kVerified: the SHA-256 of each listed file (64 lower-case hex
  // digits), one per AuditLine, in list order.
  std::vector<std::string> file_digests;
  // With kVerified: the share and the expiry the release was signed with,
  // and the SHA-256 of its AuditList (64 lower-case hex digits).
  ReleaseTerms terms;
  std::string list_digest;
};

// Checks the .sig text `signature_text` against the AuditList file
// `list_file`, the expected `key` and the program `expected` (names compared
// without ASCII letter case, as folder names are on Windows). The signature
// is checked with `key` only, never with a key the .sig names. A text longer
// than SignatureSizeLimit of the list is malformed before it is parsed.
// Throws IoError when the list cannot be read.
VerifiedRelease VerifyRelease(std::string_view signature_text,
                              const std::filesystem::path& list_file,
                              const Ed25519PublicKey& key, const ReleaseName& expected);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_RELEASE_SIGNATURE_H_
