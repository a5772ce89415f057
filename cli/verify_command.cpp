// tide verify: an operator's check of a signed release by hand: the .sig
// against its AuditList and a public key, then every listed file.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "common/release/audit_list.h"
#include "common/base/errors.h"
#include "common/release/md5.h"
#include "common/release/path_mapping.h"
#include "common/release/release_signature.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "common/platform/os.h"

namespace tide::cli {

// Checks a signed release in two stages and prints what it finds. RunVerify parses the command
// line, settles the folder and the key, then has the signature checked before a listed file is
// hashed. The VerifiedRelease that comes out of the first stage carries the SHA-256 digests that
// the second stage compares with the files on disk, so the stages cannot be swapped. A release
// that does not verify ends the run with 1, as do mismatching files; bad usage and thrown errors
// end it with 2.
const char kVerifyUsage[] =
    "usage: tide verify FOLDER --public-key FILE|KEY --signature FILE [--list FILE]\n"
    "\n"
    "Checks a signed release: the signature file against the AuditList it\n"
    "signs, the public key and the program (FOLDER's name and the AuditList's\n"
    "name must be the ones signed), then every file the AuditList names, which\n"
    "must lie in FOLDER (the folder as published, or installed at the same\n"
    "path), against both its MD5 and its SHA-256.\n"
    "\n"
    "  --public-key FILE|KEY  the public key file, or the key text itself\n"
    "                         (ed25519:...)\n"
    "  --signature FILE       the release's <AuditList>.sig\n"
    "  --list FILE            the AuditList, under its published name\n"
    "                         (default: the signature file's name without .sig)\n"
    "\n"
    "Exit status: 0 the release verifies and every file matches, 1 it does\n"
    "not, 2 bad usage or a file that cannot be read.\n";

namespace {

namespace fs = std::filesystem;

// The texts continue a line that begins with the signature file's name, hence the missing subject.
// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// value added later.
const char* CheckText(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kVerified: return "verified";
    case SignatureCheck::kMalformed: return "is not a release signature (version 2)";
    case SignatureCheck::kOtherKey: return "is signed by another key";
    case SignatureCheck::kBadSignature: return "does not verify: the signature is wrong";
    case SignatureCheck::kOtherProgram: return "is for another program";
    case SignatureCheck::kListMismatch: return "does not sign this AuditList";
  }
  // Reached only by a value outside the cases above; without it control would run off the end of a
  // non-void function.
  return "";
}

// When ParseOptions succeeds without help, key and signature_file are not empty, and list_file
// holds either --list or the name derived from signature_file. With help set, the strings stay
// empty and must not be used.
struct VerifyOptions {
  std::string folder;
  std::string key;  // a file, or the key text itself
  std::string signature_file;
  std::string list_file;
  bool help = false;
};

// Returns the message for the user when the command line is malformed.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args,
                                        VerifyOptions& options) {
  std::optional<std::string> key_option, signature_option, list_option;
  OptionParser parser;
  parser.Value("--public-key", &key_option);
  parser.Value("--signature", &signature_option);
  parser.Value("--list", &list_option);
  std::vector<std::string> operands;
  if (auto error = parser.Parse(args, &operands, &options.help)) return error;
  // Asked before the operands are counted, so that "tide verify --help" works without a FOLDER or
  // the required options.
  if (options.help) return std::nullopt;
  if (operands.size() > 1) return "more than one FOLDER";
  if (operands.empty()) return "FOLDER is missing";
  options.folder = operands.front();
  // An option that was not given and one given an empty value both become "", so the checks below
  // treat them alike: an empty --public-key counts as missing, and an empty --list falls back to
  // the derived name.
  options.key = key_option.value_or("");
  options.signature_file = signature_option.value_or("");
  options.list_file = list_option.value_or("");
  if (options.key.empty()) return "--public-key is missing";
  if (options.signature_file.empty()) return "--signature is missing";
  if (options.list_file.empty()) {
    if (!options.signature_file.ends_with(kSignatureSuffix)) {
      return "--list is needed when the signature file's name does not end in .sig";
    }
    // Drops the four characters of ".sig": "app.lst.sig" (11 characters) becomes "app.lst" (7). A
    // directory in front of the name is kept, so the list is looked for beside the signature.
    options.list_file = options.signature_file.substr(0, options.signature_file.size() - 4);
  }
  return std::nullopt;
}

// FOLDER as an absolute path ending in the separator; nothing when it is no
// folder (told on standard error).
std::optional<std::string> FindFolder(const std::string& folder) {
  std::error_code ec;
  // Normalizing resolves "." and ".." by text alone, so "a/b/../c" becomes "a/c" under the current
  // directory. The folder's name is later taken from this path for the comparison with the signed
  // one, which a FOLDER of "." could not supply.
  std::string install = tide::text::FromPath(fs::absolute(tide::text::ToPath(folder), ec).lexically_normal());
  if (ec || !fs::is_directory(tide::text::ToPath(install), ec)) {
    os::PrintStandard(stderr, "tide verify: no such folder: %s\n", folder.c_str());
    return std::nullopt;
  }
  // Normalizing keeps a trailing separator that was typed, so one is added only when absent. Past
  // the check above the path is not empty, which back() requires.
  if (install.back() != kLocalSeparator) install.push_back(kLocalSeparator);
  return install;
}

// The argument is tried as key text first and as a file name second. Text that begins with
// "ed25519:" but does not parse is refused outright, so a mistyped key is reported as such and not
// as a file that cannot be found.
Ed25519PublicKey ReadKey(const std::string& key_arg) {
  std::optional<Ed25519PublicKey> key = ParsePublicKey(key_arg);
  if (!key && key_arg.starts_with("ed25519:")) {
    throw Error("not a public key: " + key_arg + " (ed25519: and 64 hexadecimal digits)");
  }
  if (!key) key = ReadPublicKeyFile(tide::text::ToPath(key_arg));
  return *key;
}

// The .sig checked against its AuditList, `key` and the program of
// `install`; what it found printed. Nothing when it does not verify.
std::optional<VerifiedRelease> VerifySignature(const VerifyOptions& options,
                                               const std::string& install,
                                               const Ed25519PublicKey& key) {
  const char* signature_file = options.signature_file.c_str();
  const FileBytes signature = ReadFileBytes(tide::text::ToPath(options.signature_file));
  if (signature.status != FileReadStatus::kRead) {
    // Thrown, not returned as nothing: an unreadable file must end in exit status 2, while an
    // empty result means a failed check and ends in 1.
    throw Error("cannot read " + options.signature_file);
  }
  // The release must be for this folder's program and this AuditList.
  const ReleaseName expected{
      GetMainDir(install, kLocalSeparator),
      tide::text::FromPath(tide::text::ToPath(options.list_file).filename())};
  // Only the last component of the list's path goes into the expected name, so the list may lie in
  // another directory but must keep its published name.
  const VerifiedRelease release =
      VerifyRelease(signature.bytes, tide::text::ToPath(options.list_file), key, expected);
  // Handled apart from the other failures because here both names help: the line shows the signed
  // folder and list, then the expected ones.
  if (release.check == SignatureCheck::kOtherProgram) {
    os::PrintStandard(stdout, "%s %s (%s, %s; not %s, %s)\n", signature_file,
                      CheckText(release.check), release.name.program_folder.c_str(),
                      release.name.audit_list.c_str(), expected.program_folder.c_str(),
                      expected.audit_list.c_str());
    return std::nullopt;
  }
  if (release.check != SignatureCheck::kVerified) {
    os::PrintStandard(stdout, "%s %s\n", signature_file, CheckText(release.check));
    return std::nullopt;
  }
  os::PrintStandard(stdout, "%s: signature verified, released %s\n", signature_file,
                    release.released.c_str());
  // The terms, which an updater checks with its own clock and install id.
  if (release.terms != ReleaseTerms{}) {
    // Printed only when the terms differ from the default ones, with an empty expiry shown as
    // "never". Nothing here turns them into a failure, so the outcome does not depend on this
    // machine's clock.
    os::PrintStandard(stdout, "%s: rollout %d%%, expires %s\n", signature_file,
                      release.terms.rollout_percent,
                      release.terms.expires.empty() ? "never" : release.terms.expires.c_str());
  }
  return release;
}

// What is wrong with the listed file of `fields` (signed with `sha256`);
// nullptr when nothing is.
const char* FileProblem(const AuditLineFields& fields, const std::string& sha256,
                        const std::string& install) {
  // The order matters: the path is tested against the folder before the file is touched, and its
  // existence before it is hashed. MD5 comes before SHA-256, so the last message can state that
  // the MD5 matches. Only the first problem found is returned.
  const std::string path(fields.path);
  std::error_code ec;
  if (!IsAcceptedLocalDestination(path, install)) return "lies outside FOLDER";
  if (!fs::is_regular_file(tide::text::ToPath(path), ec)) return "is missing";
  if (GetFileMD5(tide::text::ToPath(path)) != fields.digest) return "differs (MD5)";
  if (ToHex(Sha256OfFile(tide::text::ToPath(path))) != sha256) {
    return "differs (SHA-256; its MD5 matches)";
  }
  return nullptr;
}

// Every listed file against both its digests, one line for each that does
// not match and a count; returns the exit status.
int CheckFiles(const std::string& list_file, const std::string& install,
               const VerifiedRelease& release) {
  const std::vector<std::string> lines = LoadListLines(tide::text::ToPath(list_file));
  int bad = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const AuditLineFields fields = SplitAuditLine(lines[i]);
    // Digests pair with lines by position: line i of the list belongs to file_digests[i]. Skipping
    // or sorting lines before this loop would compare files with the digests of others.
    if (const char* problem = FileProblem(fields, release.file_digests[i], install)) {
      os::PrintStandard(stdout, "%s %s\n", std::string(fields.path).c_str(), problem);
      ++bad;
    }
  }
  os::PrintStandard(stdout, "%zu file(s) checked, %d do not match\n", lines.size(), bad);
  return bad == 0 ? 0 : 1;
}

}  // namespace

int RunVerify(const std::vector<std::string>& args) {
  VerifyOptions options;
  if (auto error = ParseOptions(args, options)) return UsageError("verify", *error);
  if (options.help) {
    os::WriteStandard(stdout, kVerifyUsage);
    return 0;
  }
  const std::optional<std::string> install = FindFolder(options.folder);
  // FindFolder has already told the user why, so nothing more is printed.
  if (!install) return 2;
  try {
    const Ed25519PublicKey key = ReadKey(options.key);
    const std::optional<VerifiedRelease> release = VerifySignature(options, *install, key);
    if (!release) return 1;
    return CheckFiles(options.list_file, *install, *release);
  } catch (const Error& e) {
    // Results go to stdout, which may be buffered, and the error to stderr. Flushing first keeps
    // the lines in order when both end up in the same terminal or file.
    std::fflush(stdout);
    os::PrintStandard(stderr, "tide verify: %s\n", e.what());
    return 2;
  }
}

}  // namespace tide::cli
