// What a user configures about FTP over TLS, and the text form of a pinned
// certificate. Kept apart from tls.h so that the configuration, the command
// line and the publisher can carry these settings without the TLS client
// itself. Plain values: copy them freely, use them from any thread.
#ifndef TIDE_COMMON_NET_TLS_OPTIONS_H_
#define TIDE_COMMON_NET_TLS_OPTIONS_H_

#include <string>
#include <string_view>

namespace tide {

struct TlsOptions {
  // TLS on the control and every data connection, or no connection at all.
  bool required = false;
  // The server certificate's SHA-256 fingerprint as configured (64 hex
  // digits, colons allowed); implies TLS. Empty: trust store and host name.
  std::string fingerprint;

  bool enabled() const { return required || !fingerprint.empty(); }
};

// The canonical form of a SHA-256 fingerprint, "AB:CD:..." (32 upper-case
// pairs), from 64 hex digits in either case, with or without colons, with or
// without a leading "SHA256:" or "SHA256 Fingerprint=" (what `openssl x509
// -fingerprint -sha256` prints). Empty when `text` is none of these.
std::string NormalizeFingerprint(std::string_view text);

}  // namespace tide

#endif  // TIDE_COMMON_NET_TLS_OPTIONS_H_
