#include "common/net/host_form.h"

#include <algorithm>

namespace tide {

namespace {

// What curl and lftp users type would otherwise pass as a name (or as a
// bare IPv6 address) and fail only at the lookup, after the AuditList was
// written: a URL, a login, a blank or a '/' is refused here, with the form
// we take.
std::optional<std::string> PastedFormError(const std::string& host, const HostWords& words) {
  const size_t scheme_end = host.find("://");
  if (scheme_end != std::string::npos) {
    const std::string scheme = host.substr(0, scheme_end);
    std::string hint = std::string("give the server alone, as ") + words.server;
    if (host.find('@', scheme_end) != std::string::npos) {
      hint += std::string(", and the login as ") + words.user;
    }
    if (scheme == "ftps" || scheme == "FTPS") {
      hint += std::string(", and ") + words.tls + " for FTP over TLS";
    }
    return "'" + host + "' is a URL: " + hint;
  }
  if (host.find('@') != std::string::npos) {
    return "'" + host + "' holds a login: give the server alone as " + words.server +
           " and the login as " + words.user;
  }
  const auto invalid = [](unsigned char c) { return c <= ' ' || c == '/' || c == 0x7f; };
  if (std::any_of(host.begin(), host.end(), invalid)) {
    return "'" + host + "' is no host name: a blank, a control character or a '/' is in it";
  }
  return std::nullopt;
}

// A number from 1 to 65535; leading zeros are fine.
bool IsPort(const std::string& port) {
  bool digits = !port.empty();
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    value = std::min(value * 10 + (c - '0'), 100000L);
  }
  return digits && value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> HostFormError(const std::string& host, const HostWords& words) {
  if (auto error = PastedFormError(host, words)) return error;
  std::string name;
  std::string port;
  bool port_given = false;
  const bool bracketed = !host.empty() && host[0] == '[';
  if (bracketed) {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "'" + host + "' lacks the closing ']'";
    name = host.substr(1, close - 1);
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "'" + host + "' has '" + rest + "' after ']'";
      port = rest.substr(1);
      port_given = true;
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    port_given = true;
  } else {
    name = host;  // a name, or a bare IPv6 address
  }
  if (name.empty()) return "'" + host + "' names no host";
  const auto ipv6_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == ':' || c == '.';
  };
  if (bracketed || name.find(':') != std::string::npos) {
    // Only an IPv6 address holds colons or brackets; its zone ("%eth0") is left to the
    // lookup.
    const std::string address = name.substr(0, name.find('%'));
    if (!std::all_of(address.begin(), address.end(), ipv6_char)) {
      return "'" + host + "' is neither NAME[:PORT] nor an IPv6 address ([IPv6]:PORT)";
    }
  }
  if (port_given && !IsPort(port)) {
    return "invalid port in '" + host + "': the port is a number from 1 to 65535";
  }
  return std::nullopt;
}

}  // namespace tide
