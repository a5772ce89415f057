// The TLS options of tide publish, taken out of the argument list before the
// other options are parsed:
//   --tls                       require FTP over TLS (trust store and host name)
//   --tls-fingerprint SHA256    pin the server's certificate (implies --tls)
#ifndef TIDE_CLI_TLS_OPTIONS_H_
#define TIDE_CLI_TLS_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "common/net/tls_options.h"

namespace tide::cli {

// The lines for the usage text.
extern const char kTlsUsage[];

// Removes the TLS options (before any "--") from `args` into `tls`, the
// fingerprint in its canonical form. Returns an error message for a missing
// or malformed fingerprint, or nothing.
std::optional<std::string> TakeTlsOptions(std::vector<std::string>& args, TlsOptions& tls);

}  // namespace tide::cli

#endif  // TIDE_CLI_TLS_OPTIONS_H_
