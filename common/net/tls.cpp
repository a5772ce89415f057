// The backend-independent part of tls.h.
#include "common/net/tls.h"

#include <cctype>

namespace tide {

std::string NormalizeFingerprint(std::string_view text) {
  auto starts_with = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
  };
  for (std::string_view prefix : {std::string_view("SHA256 FINGERPRINT="),
                                  std::string_view("SHA256:")}) {
    if (starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  std::string digits;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (digits.size() != 64) return "";
  std::string canonical;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) canonical.push_back(':');
    canonical.append(digits, i, 2);
  }
  return canonical;
}

}  // namespace tide
