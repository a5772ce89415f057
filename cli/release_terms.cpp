/*
 * Checks the rollout share and the expiry given as text, and obtains the FTP password. Failures
 * come back as a message for the user, with nullopt meaning success; results go out through
 * reference parameters. An option that was not given leaves its parameter as the caller set it, so
 * the caller's defaults stand.
 */
#include "cli/release_terms.h"

#include "common/base/errors.h"
#include "common/platform/os.h"
#include "common/release/rollout.h"
#include "publisher/publish_run.h"

namespace tide::cli {

std::optional<int> ParseCount(const std::string& text) {
  // Nine digits at most keep the value within 999999999, which a 32-bit int holds.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::string> CheckTerms(const std::optional<std::string>& rollout,
                                      const std::optional<std::string>& expires,
                                      bool signed_release, int& percent, int& days) {
  if (rollout) {
    const std::optional<int> value = ParseRolloutPercent(*rollout);
    if (!value) return "--rollout needs a whole number from 0 to 100, not '" + *rollout + "'";
    // Written before the expiry is checked, so percent may have changed even when an error is
    // returned.
    percent = *value;
  }
  if (expires) {
    // Tested before the number, so an unsigned release gets this message even for a malformed
    // DAYS.
    if (!signed_release) return "--expires needs --sign-key (only a signature can expire)";
    const std::optional<int> value = ParseCount(*expires);
    // Some 270 years at most: the time must stay within four digits.
    if (!value || *value < 1 || *value > 100000) {
      return "--expires needs a number of days from 1 to 100000, not '" + *expires + "'";
    }
    days = *value;
  }
  return std::nullopt;
}

std::optional<std::string> ReadFtpPassword(const std::string& user, const std::string& host,
                                           std::string& password) {
  if (const auto from_environment = os::Environment(kPasswordVariable)) {
    password = publisher::Trim(*from_environment);
    return std::nullopt;
  }
  try {
    password = publisher::Trim(os::ReadSecretLine("FTP password for " + user + "@" + host + ": "));
  } catch (const Error& e) {
    return "cannot ask for the password (" + std::string(e.what()) + "); set " +
           kPasswordVariable;
  }
  return std::nullopt;
}

}  // namespace tide::cli
