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

// Checks a release in two stages, the signature first and the listed files second, and sums the
// result up as 0, 1 or 2. RunVerify makes FOLDER absolute, loads the key and gives VerifyRelease
// the program and list names it expects. Only a verified release leads on to the file loop, where
// each list line supplies a path and an MD5, and the release supplies the SHA-256 at the same
// index. Mismatches go to standard output and give 1; a thrown Error goes to standard error and
// gives 2.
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

// Status 2 says that nothing could be judged, as opposed to 1 for a release that was checked and
// did not pass.
int BadUsage(const std::string& message) {
  os::PrintStandard(stderr, "tide verify: %s\n\n%s", message.c_str(), kVerifyUsage);
  return 2;
}

// Each text continues a line that begins with the signature file's name, as in "x.sig is signed by
// another key". The switch has no default, so a compiler can warn about an unhandled enumerator;
// the empty text covers values outside the enumeration.
const char* CheckText(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kVerified: return "verified";
    case SignatureCheck::kMalformed: return "is not a release signature (version 2)";
    case SignatureCheck::kOtherKey: return "is signed by another key";
    case SignatureCheck::kBadSignature: return "does not verify: the signature is wrong";
    case SignatureCheck::kOtherProgram: return "is for another program";
    case SignatureCheck::kListMismatch: return "does not sign this AuditList";
  }
  return "";
}

}  // namespace

int RunVerify(const std::vector<std::string>& args) {
  std::optional<std::string> key_option, signature_option, list_option;
  OptionParser parser;
  parser.Value("--public-key", &key_option);
  parser.Value("--signature", &signature_option);
  parser.Value("--list", &list_option);
  std::vector<std::string> operands;
  bool help = false;
  if (auto error = parser.Parse(args, &operands, &help)) return BadUsage(*error);
  if (help) {
    os::WriteStandard(stdout, kVerifyUsage);
    return 0;
  }
  if (operands.size() > 1) return BadUsage("more than one FOLDER");
  std::optional<std::string> folder;
  if (!operands.empty()) folder = operands.front();
  const std::string key_arg = key_option.value_or("");
  const std::string signature_file = signature_option.value_or("");
  std::string list_file = list_option.value_or("");
  if (!folder) return BadUsage("FOLDER is missing");
  if (key_arg.empty()) return BadUsage("--public-key is missing");
  if (signature_file.empty()) return BadUsage("--signature is missing");
  if (list_file.empty()) {
    if (!signature_file.ends_with(kSignatureSuffix)) {
      return BadUsage("--list is needed when the signature file's name does not end in .sig");
    }
    // The 4 is the length of ".sig" and has to agree with kSignatureSuffix. "list.txt.sig" has 12
    // characters, so the first 8 remain: "list.txt". A folder in front is kept, so the list is
    // looked for beside its signature.
    list_file = signature_file.substr(0, signature_file.size() - 4);
  }

  std::error_code ec;
  // The folder's own name is compared with the signed one, so relative forms must be resolved
  // first: "../app" given in /srv/x becomes /srv/app, which ends in a usable name.
  std::string install = tide::text::FromPath(fs::absolute(tide::text::ToPath(*folder), ec).lexically_normal());
  // The error of absolute is tested first, because is_directory then reuses the same ec.
  if (ec || !fs::is_directory(tide::text::ToPath(install), ec)) {
    os::PrintStandard(stderr, "tide verify: no such folder: %s\n", folder->c_str());
    return 2;
  }
  // back() needs a non-empty text, which the folder test above ensures. A root folder already ends
  // in the separator and gets no second one.
  if (install.back() != kLocalSeparator) install.push_back(kLocalSeparator);

  try {
    // The argument is tried as key text before it is taken for a file name. Text that starts with
    // "ed25519:" but does not parse is an error at once, so a mistyped key is not reported as a
    // missing file.
    std::optional<Ed25519PublicKey> key = ParsePublicKey(key_arg);
    if (!key && key_arg.starts_with("ed25519:")) {
      throw Error("not a public key: " + key_arg + " (ed25519: and 64 hexadecimal digits)");
    }
    if (!key) key = ReadPublicKeyFile(tide::text::ToPath(key_arg));

    const FileBytes signature = ReadFileBytes(tide::text::ToPath(signature_file));
    // Thrown and not returned as a failed check, so that an unreadable signature ends in status 2.
    if (signature.status != FileReadStatus::kRead) throw Error("cannot read " + signature_file);
    const std::string& text = signature.bytes;
    // The release must be for this folder's program and this AuditList.
    const ReleaseName expected{GetMainDir(install, kLocalSeparator),
                               tide::text::FromPath(tide::text::ToPath(list_file).filename())};
    const VerifiedRelease release =
        VerifyRelease(text, tide::text::ToPath(list_file), *key, expected);
    // Handled ahead of the general case below, which would also match but would not show the
    // signed names next to the expected ones.
    if (release.check == SignatureCheck::kOtherProgram) {
      os::PrintStandard(stdout, "%s %s (%s, %s; not %s, %s)\n", signature_file.c_str(),
                  CheckText(release.check), release.name.program_folder.c_str(),
                  release.name.audit_list.c_str(), expected.program_folder.c_str(),
                  expected.audit_list.c_str());
      return 1;
    }
    if (release.check != SignatureCheck::kVerified) {
      os::PrintStandard(stdout, "%s %s\n", signature_file.c_str(), CheckText(release.check));
      return 1;
    }
    os::PrintStandard(stdout, "%s: signature verified, released %s\n", signature_file.c_str(),
                      release.released.c_str());

    const std::vector<std::string> lines = LoadListLines(tide::text::ToPath(list_file));
    int bad = 0;
    // The index ties line i to release.file_digests[i], so the lines must keep their order and
    // none may be skipped or filtered.
    for (size_t i = 0; i < lines.size(); ++i) {
      // A line without a tab has an empty digest, which no MD5 text equals, so an existing file on
      // such a line is reported as different.
      const AuditLineFields fields = SplitAuditLine(lines[i]);
      const std::string path(fields.path);
      const char* problem = nullptr;
      // The order matters: a path outside FOLDER is turned down before the file is opened, and
      // SHA-256 comes last, so its message can say that the MD5 matches. Only the first problem
      // counts, so a file adds at most 1 to bad.
      if (!IsAcceptedLocalDestination(path, install)) {
        problem = "lies outside FOLDER";
      } else if (!fs::is_regular_file(tide::text::ToPath(path), ec)) {
        problem = "is missing";
      } else if (GetFileMD5(tide::text::ToPath(path)) != fields.digest) {
        problem = "differs (MD5)";
      } else if (ToHex(Sha256OfFile(tide::text::ToPath(path))) != release.file_digests[i]) {
        problem = "differs (SHA-256; its MD5 matches)";
      }
      if (problem != nullptr) {
        os::PrintStandard(stdout, "%s %s\n", path.c_str(), problem);
        ++bad;
      }
    }
    os::PrintStandard(stdout, "%zu file(s) checked, %d do not match\n", lines.size(), bad);
    return bad == 0 ? 0 : 1;
  } catch (const Error& e) {
    // Result lines may still be buffered; flushing them first keeps them ahead of the error when
    // both streams go to the same place.
    std::fflush(stdout);
    os::PrintStandard(stderr, "tide verify: %s\n", e.what());
    return 2;
  }
}

}  // namespace tide::cli
