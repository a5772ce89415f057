#include "cli/tls_options.h"

namespace tide::cli {

const char kTlsUsage[] =
    "  --tls               FTP over TLS (explicit, AUTH TLS): the server's\n"
    "                      certificate must be trusted by the system and name HOST\n"
    "  --tls-fingerprint SHA256\n"
    "                      FTP over TLS, trusting only the certificate of this\n"
    "                      SHA-256 fingerprint (for self-signed certificates)\n";

std::optional<std::string> TakeTlsOptions(std::vector<std::string>& args, TlsOptions& tls) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (arg == "--tls") {
      tls.required = true;
      continue;
    }
    std::string value;
    if (arg == "--tls-fingerprint") {
      if (i + 1 >= args.size()) return "--tls-fingerprint needs a value";
      value = args[++i];
    } else if (arg.starts_with("--tls-fingerprint=")) {
      value = arg.substr(arg.find('=') + 1);
    } else {
      rest.push_back(arg);
      continue;
    }
    tls.fingerprint = NormalizeFingerprint(value);
    if (tls.fingerprint.empty()) {
      return "--tls-fingerprint takes the 64 hex digits of a SHA-256 fingerprint "
             "(colons allowed), not '" + value + "'";
    }
  }
  args = std::move(rest);
  return std::nullopt;
}

}  // namespace tide::cli
