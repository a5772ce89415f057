// A read-only INI file under the Windows profile rules: section and key names
// match without regard to ASCII letter case, blanks around section names,
// keys and values do not count, the first section of a name and the first
// key of a name in it win, and whatever is missing gives the caller's
// default. A value ends at a NUL byte and loses one pair of matching
// enclosing quotes ("..." or '...'); nothing else is unquoted or unescaped.
#ifndef TIDE_COMMON_RELEASE_INI_READER_H_
#define TIDE_COMMON_RELEASE_INI_READER_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tide {

class IniReader {
 public:
  // An empty file: every read gives its default.
  IniReader() = default;
  // Parses `text` (lines end in CR, LF or CR LF; a UTF-8 byte order mark at
  // the start is ignored).
  explicit IniReader(std::string_view text);

  // A file that is missing or cannot be read reads as empty. Never throws.
  // The bytes are decoded by DecodeFile.
  static IniReader Load(const std::filesystem::path& file);
  // The UTF-8 text of an INI file's `bytes`: UTF-16 (little or big endian)
  // after its byte-order mark; UTF-8 after its mark, or without one when the
  // bytes are well-formed UTF-8; else text in the ANSI code page. The same
  // rule on every platform: the file is written on Windows either way.
  static std::string DecodeFile(std::string_view bytes);

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // The value when it is a whole decimal number (optional sign) that fits in
  // 32 bits; `default_value` otherwise.
  int32_t ReadInteger(std::string_view section, std::string_view key,
                      int32_t default_value) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  std::optional<std::string_view> Find(std::string_view section,
                                       std::string_view key) const;
  std::vector<Section> sections_;
};

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_INI_READER_H_
