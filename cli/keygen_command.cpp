// tide keygen: a new key pair for signed releases.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/errors.h"
#include "common/release_signature.h"

namespace tide::cli {
namespace {

constexpr char kKeygenUsage[] =
    "usage: tide keygen --secret-key FILE --public-key FILE\n"
    "\n"
    "Makes a new Ed25519 key pair for signed releases. The secret key file is\n"
    "created readable by you only (mode 600); the public key file holds one\n"
    "line, the text that clients take as public_key_N in TIDE_PULL.INI.\n"
    "Neither file may exist yet: nothing is ever overwritten.\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be made, 2 bad usage.\n";

int BadUsage(const std::string& message) {
  std::fprintf(stderr, "tide keygen: %s\n\n%s", message.c_str(), kKeygenUsage);
  return 2;
}

}  // namespace

int RunKeygen(const std::vector<std::string>& args) {
  std::string secret_file;
  std::string public_file;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kKeygenUsage, stdout);
      return 0;
    }
    std::string value;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (arg == "--secret-key" || arg == "--public-key") {
      if (i + 1 >= args.size()) return BadUsage(arg + " needs a FILE");
      value = args[++i];
    } else {
      return BadUsage("unexpected argument '" + arg + "'");
    }
    if (value.empty()) return BadUsage(arg + " needs a FILE");
    if (arg == "--secret-key") {
      secret_file = value;
    } else if (arg == "--public-key") {
      public_file = value;
    } else {
      return BadUsage("unknown option " + arg);
    }
  }
  if (secret_file.empty()) return BadUsage("--secret-key is missing");
  if (public_file.empty()) return BadUsage("--public-key is missing");
  if (secret_file == public_file) return BadUsage("the two files must differ");

  try {
    const Ed25519PublicKey key = MakeKeyFiles(secret_file, public_file);
    std::printf("secret key: %s (mode 600; keep it off the FTP server)\n"
                "public key: %s\n"
                "%s\n",
                secret_file.c_str(), public_file.c_str(), FormatPublicKey(key).c_str());
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "tide keygen: %s\n", e.what());
    return 1;
  }
}

}  // namespace tide::cli
