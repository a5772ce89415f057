// What tide publish, tide rollout and tide resign share: the share and the
// expiry of a release as the operator gives them, and the FTP password,
// which never comes from the command line (other users could read it in
// the process list).
#ifndef TIDE_CLI_RELEASE_TERMS_H_
#define TIDE_CLI_RELEASE_TERMS_H_

#include <optional>
#include <string>

namespace tide::cli {

inline constexpr char kPasswordVariable[] = "TIDE_FTP_PASSWORD";

// A whole number of at most nine digits.
std::optional<int> ParseCount(const std::string& text);

// --rollout PERCENT (0 to 100) into `percent` and --expires DAYS (1 or
// more; a signed release only, `signed_release`) into `days`, when given.
// Returns the message for the user when either is malformed.
std::optional<std::string> CheckTerms(const std::optional<std::string>& rollout,
                                      const std::optional<std::string>& expires,
                                      bool signed_release, int& percent, int& days);

// The password for `user`@`host`: TIDE_FTP_PASSWORD, else asked on the
// terminal without echo; trimmed. Returns why it cannot be had.
std::optional<std::string> ReadFtpPassword(const std::string& user, const std::string& host,
                                           std::string& password);

}  // namespace tide::cli

#endif  // TIDE_CLI_RELEASE_TERMS_H_
