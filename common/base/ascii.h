// Letter case of the ASCII letters A-Z and a-z only. Names in the INI file,
// AuditList names and paths are UTF-8 (or code page 950 bytes), whose
// multi-byte characters must come through unchanged, so no locale and no
// other byte takes part: every byte outside A-Z and a-z is left as it is.
// All functions are pure and safe to call from any thread.
#ifndef TIDE_COMMON_BASE_ASCII_H_
#define TIDE_COMMON_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace tide {

// `c` in upper case when it is a-z; any other byte as it is.
constexpr char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// `c` in lower case when it is A-Z; any other byte as it is.
constexpr char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with a-z in upper case, every other byte as it is.
std::string ToUpperAscii(std::string_view text);

// True when `a` and `b` have the same length and differ at most in the
// letter case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace tide

#endif  // TIDE_COMMON_BASE_ASCII_H_
