// The TLS options of tide publish, declared on its OptionParser like every
// other option:
//   --tls                       require FTP over TLS (trust store and host name)
//   --tls-fingerprint SHA256    pin the server's certificate (implies --tls)
#ifndef TIDE_CLI_TLS_OPTIONS_H_
#define TIDE_CLI_TLS_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "common/net/tls_options.h"

namespace tide::cli {

// Fills `tls` from what the parser read: `required` for --tls, `fingerprint`
// as given to --tls-fingerprint, kept in its canonical form. Returns the
// message for the user when the fingerprint is malformed, or nothing.
std::optional<std::string> ReadTlsOptions(bool required,
                                          const std::optional<std::string>& fingerprint,
                                          TlsOptions& tls);

}  // namespace tide::cli

#endif  // TIDE_CLI_TLS_OPTIONS_H_
