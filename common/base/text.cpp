// The parts of the text helpers that are the same on every platform.
#include "common/base/text.h"

namespace tide::text {
namespace {

// The code point starting at text[*pos]; *pos moves past it. A byte that
// starts no character counts as one character of its own.
char32_t NextCodePoint(std::string_view text, size_t* pos) {
  const unsigned char lead = static_cast<unsigned char>(text[*pos]);
  size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3
                                  : lead >> 3 == 0x1E ? 4 : 1;
  if (*pos + length > text.size()) length = 1;
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[*pos + i]) & 0x3F);
  }
  *pos += length;
  return code;
}

// East Asian wide and full-width characters: Hangul Jamo, CJK, Hangul
// syllables, compatibility forms, full-width forms, the emoji planes and
// the supplementary ideographs.
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

size_t ConsoleColumns(std::string_view utf8) {
  size_t columns = 0;
  for (size_t pos = 0; pos < utf8.size();) columns += IsWide(NextCodePoint(utf8, &pos)) ? 2 : 1;
  return columns;
}

}  // namespace tide::text
