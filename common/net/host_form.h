// The form of an FTP host as the client reads it, checked before any name
// is looked up: a URL, a login, a blank (a comment pasted after the name)
// or a bad port is refused with what is wrong, where a resolver would only
// say that no such host exists.
#ifndef TIDE_COMMON_NET_HOST_FORM_H_
#define TIDE_COMMON_NET_HOST_FORM_H_

#include <optional>
#include <string>

namespace tide {

// How the place the host came from names the server, the login and TLS, for
// the hint of a refusal.
struct HostWords {
  const char* server;
  const char* user;
  const char* tls;
};
inline constexpr HostWords kCommandLineWords = {"--host HOST[:PORT]", "--user USER", "--tls"};
// For a host from a configuration file or a window.
inline constexpr HostWords kSettingWords = {"HOST[:PORT]", "the FTP user", "the TLS setting"};

// Checks `host`: "name", "name:port", "[v6]", "[v6]:port" or a bare IPv6
// address, the port a number from 1 to 65535. Returns what is wrong, or
// nothing. Names are not looked up.
std::optional<std::string> HostFormError(const std::string& host,
                                         const HostWords& words = kCommandLineWords);

}  // namespace tide

#endif  // TIDE_COMMON_NET_HOST_FORM_H_
