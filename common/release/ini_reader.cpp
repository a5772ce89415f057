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

}  // namespace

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
  const std::string& bytes = read.bytes;
  // The operator's editor writes the ANSI code page (950: "[", "]" and "\"
  // can be second bytes of a character), unless it marks the file UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) return IniReader(bytes);
  return IniReader(text::FromAnsi(bytes));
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
