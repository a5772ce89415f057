// tide rollout and tide resign: the terms of a release already on the
// server, changed without uploading its files again. Both fetch the
// AuditList (and its .sig) from the remote program folder, as an updater
// does; a signed release is verified with the secret key's own public key,
// then signed again with the same release time and digests and the new
// share or expiry; an unsigned one gets a new plain rollout file.
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "cli/release_terms.h"
#include "cli/tls_options.h"
#include "common/base/crypto.h"
#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "common/net/ftp_client.h"
#include "common/net/host_form.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/platform/os.h"
#include "common/release/audit_list.h"
#include "common/release/release_signature.h"
#include "common/release/rollout.h"
#include "publisher/publish_run.h"

namespace tide::cli {

const char kRolloutUsage[] =
    "usage: tide rollout --host HOST[:PORT] --user USER [--sign-key FILE]\n"
    "                    [--expires DAYS] [--tls] [--tls-fingerprint SHA256]\n"
    "                    PROGRAM AUDITLIST PERCENT\n"
    "\n"
    "Sets the share of the fleet (0 to 100 percent) the release on the server\n"
    "is for, without uploading its files again: PROGRAM is the remote program\n"
    "folder (the program folder's name, below the login's folder) and\n"
    "AUDITLIST its AuditList's name, as tide publish printed them. Raising the\n"
    "share only adds machines; 0 pauses the rollout (machines that have the\n"
    "release keep it). A signed release (an <AuditList>.sig on the server) is\n"
    "signed again with --sign-key, which must be its key: the release time,\n"
    "the digests and the expiry stay (--expires sets a new one). An unsigned\n"
    "release gets a plain <AuditList>.rollout.\n"
    "\n"
    "  --host HOST[:PORT]  FTP server (port 21 by default; [IPv6]:PORT)\n"
    "  --user USER         FTP user\n"
    "  --sign-key FILE     the secret key the release was signed with\n"
    "  --expires DAYS      the signature expires DAYS days after now\n"
    "  --tls, --tls-fingerprint SHA256\n"
    "                      FTP over TLS, as for tide publish\n"
    "\n"
    "The password is read from TIDE_FTP_PASSWORD, or asked on the terminal.\n"
    "\n"
    "exit status:\n"
    "  0  the new terms are on the server\n"
    "  1  the connection, a download or the upload failed, or the release on\n"
    "     the server is not one this key signed\n"
    "  2  bad usage, or a key that cannot be used; nothing was changed\n";

const char kResignUsage[] =
    "usage: tide resign --host HOST[:PORT] --user USER --sign-key FILE\n"
    "                   --expires DAYS [--tls] [--tls-fingerprint SHA256]\n"
    "                   PROGRAM AUDITLIST\n"
    "\n"
    "Signs the release on the server again with a new expiry, DAYS days after\n"
    "now, keeping its release time, its digests and its share: a publisher\n"
    "runs it before the signature expires, so that clients go on taking the\n"
    "release (a client refuses an expired one). The old signature must verify\n"
    "with the key. Options, password and exit status as for tide rollout.\n";

namespace {

namespace fs = std::filesystem;

// The published list is taken up to this, as an updater takes it.
constexpr int64_t kMaxListBytes = int64_t{64} << 20;

struct TermsOptions {
  std::optional<std::string> host, user, sign_key, expires, fingerprint;
  bool tls = false;
  bool help = false;
  std::string program, audit_list;
  int percent = -1;  // PERCENT of tide rollout; -1: keep the share
  int days = 0;                        // 0: keep the expiry
  TlsOptions tls_options;
};

std::optional<std::string> CheckOptions(bool resign, const std::vector<std::string>& operands,
                                        TermsOptions& options) {
  if (auto error = ReadTlsOptions(options.tls, options.fingerprint, options.tls_options)) {
    return error;
  }
  if (!options.host || options.host->empty()) return "--host is missing";
  if (auto error = HostFormError(*options.host)) return "--host: " + *error;
  if (!options.user || options.user->empty()) return "--user is missing";
  if (resign && !options.sign_key) return "--sign-key is missing";
  if (resign && !options.expires) return "--expires is missing";
  const size_t want = resign ? 2 : 3;
  if (operands.size() != want) {
    return resign ? "give PROGRAM and AUDITLIST" : "give PROGRAM, AUDITLIST and PERCENT";
  }
  options.program = operands[0];
  options.audit_list = operands[1];
  if (!resign) {
    const std::optional<int> percent = ParseRolloutPercent(operands[2]);
    if (!percent) return "PERCENT is a whole number from 0 to 100, not '" + operands[2] + "'";
    options.percent = *percent;
  }
  for (const std::string& name : {options.program, options.audit_list}) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
      return "PROGRAM and AUDITLIST are bare names, not paths: '" + name + "'";
    }
  }
  int unused_percent = 0;
  return CheckTerms(std::nullopt, options.expires, options.sign_key.has_value(), unused_percent,
                    options.days);
}

std::optional<std::string> ParseOptions(bool resign, const std::vector<std::string>& args,
                                        TermsOptions& options) {
  OptionParser parser;
  parser.Value("--host", &options.host);
  parser.Value("--user", &options.user);
  parser.Value("--sign-key", &options.sign_key);
  parser.Value("--expires", &options.expires);
  parser.Flag("--tls", &options.tls);
  parser.Value("--tls-fingerprint", &options.fingerprint);
  std::vector<std::string> operands;
  if (auto error = parser.Parse(args, &operands, &options.help)) return error;
  if (options.help) return std::nullopt;
  return CheckOptions(resign, operands, options);
}

// Fetches `remote` into `local` within `limit` bytes; false when the server
// has no such file (SIZE and RETR refuse it). Throws when it is too long.
bool Fetch(FtpClient& client, const std::string& remote, const fs::path& local, int64_t limit) {
  const int64_t size = client.Size(remote);
  if (size > limit) throw Error(remote + " on the server is larger than any it can be");
  try {
    client.Download(remote, text::FromPath(local), /*overwrite=*/true, /*resume=*/false,
                    size >= 0 ? size : limit);
  } catch (const Error&) {
    if (size >= 0) throw;  // it is there: the transfer failed
    return false;
  }
  return true;
}

void WriteFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw IoError("cannot write " + text::FromPath(file));
}

// The terms as they are now, told to the operator.
std::string TermsLine(const TermsOptions& options, const ReleaseTerms& terms,
                      const std::string& released) {
  return options.program + "/" + options.audit_list + ": rollout " +
         std::to_string(terms.rollout_percent) + "%, expires " +
         (terms.expires.empty() ? std::string("never") : terms.expires) +
         (released.empty() ? std::string(" (unsigned)") : ", released " + released);
}

// A signed release: verified, signed again, uploaded. Returns the line that
// tells the new terms; throws Error saying why not.
std::string ResignOnServer(FtpClient& client, const TermsOptions& options,
                           const Ed25519Seed& seed, const fs::path& list, const fs::path& sig) {
  const FileBytes read =
      ReadFileBytes(sig, SignatureSizeLimit(LoadListLines(list).size()) + 1);
  if (read.status != FileReadStatus::kRead) throw Error("cannot read the signature fetched");
  const ReleaseName name{options.program, options.audit_list};
  const VerifiedRelease old = VerifyRelease(read.bytes, list, Ed25519PublicKeyOf(seed), name);
  ReleaseTerms terms = old.terms;
  if (options.percent >= 0) terms.rollout_percent = options.percent;
  if (options.days > 0) {
    terms.expires = UtcTimestampOf(std::chrono::system_clock::now() +
                                   std::chrono::days(options.days));
  }
  // Checks the old one again, and says why it is refused.
  WriteFile(sig, ResignRelease(read.bytes, list, seed, name, terms));
  client.Upload(text::FromPath(sig), options.audit_list + kSignatureSuffix);
  return TermsLine(options, terms, old.released);
}

// A failure the operator is told of, with the exit status it ends with.
struct Refusal : Error {
  Refusal(int status, const std::string& why) : Error(why), exit_status(status) {}
  int exit_status;
};

// The new terms put on the server: fetched, checked, signed again or
// written, uploaded. Returns the line that tells them; throws Refusal, or
// Error when the connection or a transfer fails.
std::string PutTerms(const TermsOptions& options, const std::optional<Ed25519Seed>& seed,
                     const std::string& password) {
  FreshTempDir dir("tide-terms-");
  const fs::path list = dir.path() / "list";
  const fs::path sig = dir.path() / "sig";
  FtpClient client;
  client.SetTls(options.tls_options);
  client.Connect(*options.host, publisher::Trim(*options.user), password);
  client.Cwd(options.program);
  if (!Fetch(client, options.audit_list, list, kMaxListBytes)) {
    throw Refusal(kExitPartly, "no " + options.audit_list + " in " + options.program +
                                   " on the server");
  }
  const std::string sig_name = options.audit_list + kSignatureSuffix;
  const auto sig_limit = static_cast<int64_t>(SignatureSizeLimit(LoadListLines(list).size()));
  std::string told;
  if (Fetch(client, sig_name, sig, sig_limit)) {
    if (!seed) {
      throw Refusal(kExitUsage, sig_name + " is on the server: the share of a signed "
                                           "release changes only with --sign-key");
    }
    told = ResignOnServer(client, options, *seed, list, sig);
  } else {
    if (seed || options.days > 0) {
      throw Refusal(kExitPartly, "no " + sig_name + " on the server: the release is not signed");
    }
    const fs::path rollout = dir.path() / "rollout";
    WriteFile(rollout, FormatRolloutFile(options.percent, ToHex(Sha256OfFile(list))));
    client.Upload(text::FromPath(rollout), options.audit_list + kRolloutSuffix);
    told = TermsLine(options, {options.percent, ""}, "");
  }
  client.Disconnect();
  return told;
}

// Everything after the command line; returns the exit status.
int ChangeTerms(const char* command, const TermsOptions& options) {
  const auto fail = [&](int status, const std::string& why) {
    os::PrintStandard(stderr, "tide %s: %s\n", command, why.c_str());
    return status;
  };
  std::optional<Ed25519Seed> seed;
  if (options.sign_key) {
    try {
      seed = ReadSecretKeyFile(text::ToPath(*options.sign_key));
    } catch (const Error& e) {
      return fail(kExitUsage, e.what());
    }
  }
  std::string password;
  if (auto error = ReadFtpPassword(*options.user, *options.host, password)) {
    return fail(kExitUsage, *error);
  }
  try {
    os::PrintStandard(stdout, "%s\n", PutTerms(options, seed, password).c_str());
    return kExitOk;
  } catch (const Refusal& e) {
    return fail(e.exit_status, e.what());
  } catch (const std::exception& e) {
    return fail(kExitPartly, e.what());
  }
}

int Run(bool resign, const std::vector<std::string>& args) {
  const char* command = resign ? "resign" : "rollout";
  TermsOptions options;
  if (auto error = ParseOptions(resign, args, options)) return UsageError(command, *error);
  if (options.help) {
    os::WriteStandard(stdout, resign ? kResignUsage : kRolloutUsage);
    return kExitOk;
  }
  return ChangeTerms(command, options);
}

}  // namespace

int RunRollout(const std::vector<std::string>& args) { return Run(false, args); }
int RunResign(const std::vector<std::string>& args) { return Run(true, args); }

}  // namespace tide::cli
