#include "common/release/ini_reader.h"
#include "common/base/ascii.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"

#include <charconv>

namespace tide {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The Windows profile reader drops one pair of matching quotes around a
// value ("x" or 'x'), so a path with blanks can be written in quotes.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value.remove_prefix(1);
    value.remove_suffix(1);
  }
  return value;
}

// Callers of the Windows reader get a NUL-terminated text, so a value ends
// at its first NUL; no NUL may reach a file name either.
std::string_view CutAtNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// True when `bytes` is well-formed UTF-8: no stray continuation byte, no
// over-long form, no surrogate, nothing above U+10FFFF.
bool IsUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 `bytes` (after the byte-order mark) as UTF-8; a lone surrogate
// becomes U+FFFD, an odd last byte is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t next = unit(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUtf8(c, out);
  }
  return out;
}

}  // namespace

std::string IniReader::DecodeFile(std::string_view bytes) {
  // Notepad's "Unicode" and "Unicode big endian" saves, read as the Windows
  // profile reader reads them.
  if (bytes.starts_with("\xFF\xFE")) return Utf16ToUtf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return Utf16ToUtf8(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  // Notepad saves UTF-8 without a mark by default. Text in code page 950
  // is practically never well-formed UTF-8 (its lead bytes would need
  // exactly the right number of 0x80-0xBF bytes after each), so a file
  // that is, is taken as UTF-8; any other as the ANSI code page (where "[",
  // "]" and "\" can be second bytes of a character).
  if (IsUtf8(bytes)) return std::string(bytes);
  return text::FromAnsi(bytes);
}

IniReader::IniReader(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;  // lines before the first section belong to none
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = Trim(text.substr(0, end));
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      std::string_view name = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
      sections_.push_back(Section{std::string(Trim(name)), {}});
      current = &sections_.back();
      continue;
    }
    if (current == nullptr) continue;
    // A line without "=" is a key without a value.
    const size_t equals = line.find('=');
    Entry entry;
    entry.key = std::string(Trim(line.substr(0, equals)));
    if (equals != std::string_view::npos) {
      entry.value = std::string(Unquote(Trim(CutAtNul(line.substr(equals + 1)))));
    }
    current->entries.push_back(std::move(entry));
  }
}

IniReader IniReader::Load(const std::filesystem::path& file) {
  const FileBytes read = ReadFileBytes(file);
  if (read.status != FileReadStatus::kRead) return IniReader();
  return IniReader(DecodeFile(read.bytes));
}

std::optional<std::string_view> IniReader::Find(std::string_view section,
                                                std::string_view key) const {
  for (const Section& s : sections_) {
    if (!EqualsIgnoringAsciiCase(s.name, section)) continue;
    // Only the first section of a name is searched.
    for (const Entry& e : s.entries) {
      if (EqualsIgnoringAsciiCase(e.key, key)) return std::string_view(e.value);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string IniReader::ReadString(std::string_view section, std::string_view key,
                                  std::string_view default_value) const {
  return std::string(Find(section, key).value_or(default_value));
}

int32_t IniReader::ReadInteger(std::string_view section, std::string_view key,
                               int32_t default_value) const {
  const auto text = Find(section, key);
  if (!text || text->empty()) return default_value;
  std::string_view digits = *text;
  // from_chars takes a leading "-" only; "+5" is a whole number too, "+-5" is not.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return default_value;
  }
  int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return default_value;
  return value;
}

}  // namespace tide
