// tide keygen: a new key pair for signed releases.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "common/base/errors.h"
#include "common/release/release_signature.h"
#include "common/base/text.h"
#include "common/platform/os.h"

namespace tide::cli {

// How the secret key file is kept from others, in the system's own terms.
#ifdef _WIN32
#define TIDE_SECRET_KEY_ACCESS "an owner-only file"
#else
// Has to stay a plain string literal: the help and the report below join it to their neighbouring
// literals at compile time.
#define TIDE_SECRET_KEY_ACCESS "mode 600"
#endif

// Turns two required file options into a key pair on disk and a short report on stdout. All usage
// checks come before MakeKeyFiles, so a run that ends in a usage error has made no file.
// MakeKeyFiles does the actual work and reports failure by throwing Error, which becomes status 1.
const char kKeygenUsage[] =
    "usage: tide keygen --secret-key FILE --public-key FILE\n"
    "\n"
    "Makes a new Ed25519 key pair for signed releases. The secret key file is\n"
    "created readable by you only (" TIDE_SECRET_KEY_ACCESS "); the public key\n"
    "file holds one line, the text that clients take as public_key_N in\n"
    "TIDE_PULL.INI.\n"
    "Neither file may exist yet: nothing is ever overwritten.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be made, 2 bad usage.\n";

int RunKeygen(const std::vector<std::string>& args) {
  std::optional<std::string> secret_option, public_option;
  OptionParser parser;
  parser.Value("--secret-key", &secret_option);
  parser.Value("--public-key", &public_option);
  std::vector<std::string> operands;
  bool help = false;
  if (auto error = parser.Parse(args, &operands, &help)) return UsageError("keygen", *error);
  if (help) {
    os::WriteStandard(stdout, kKeygenUsage);
    return 0;
  }
  // Both files are named by options only, so a bare word is refused: "tide keygen my.key" stops
  // with "unexpected argument 'my.key'". Only the first such word is named.
  if (!operands.empty()) {
    return UsageError("keygen", "unexpected argument '" + operands.front() + "'");
  }
  // An option left out and one given an empty value both become "" here, and so get the same "is
  // missing" error.
  const std::string secret_file = secret_option.value_or("");
  const std::string public_file = public_option.value_or("");
  if (secret_file.empty()) return UsageError("keygen", "--secret-key is missing");
  if (public_file.empty()) return UsageError("keygen", "--public-key is missing");
  // Caught here, the same name given twice is bad usage (2) and not a failure while making the
  // files (1).
  if (secret_file == public_file) return UsageError("keygen", "the two files must differ");

  try {
    // Only the public key comes back, so the report can show the secret key's file name but not
    // its content.
    const Ed25519PublicKey key = MakeKeyFiles(text::ToPath(secret_file), text::ToPath(public_file));
    os::PrintStandard(stdout,
                      "secret key: %s (" TIDE_SECRET_KEY_ACCESS "; keep it off the FTP server)\n"
                      "public key: %s\n"
                      "%s\n",
                      secret_file.c_str(), public_file.c_str(), FormatPublicKey(key).c_str());
    return 0;
  } catch (const Error& e) {
    // Only Error is handled here; an exception of another type passes on to the caller.
    os::PrintStandard(stderr, "tide keygen: %s\n", e.what());
    return 1;
  }
}

}  // namespace tide::cli
