/*
 * Turns the parsed TLS options into TlsOptions, reporting a bad fingerprint as a returned message,
 * not an exception.
 */
#include "cli/tls_options.h"

namespace tide::cli {

std::optional<std::string> ReadTlsOptions(bool required,
                                          const std::optional<std::string>& fingerprint,
                                          TlsOptions& tls) {
  tls.required = required;
  if (!fingerprint) return std::nullopt;
  tls.fingerprint = NormalizeFingerprint(*fingerprint);
  // An empty normalized form marks malformed input; tls.required is already set by then.
  if (tls.fingerprint.empty()) {
    return "--tls-fingerprint takes the 64 hex digits of a SHA-256 fingerprint "
           "(colons allowed), not '" + *fingerprint + "'";
  }
  return std::nullopt;
}

}  // namespace tide::cli
