#include "common/release/path_mapping.h"

#include "common/base/ascii.h"
#include "common/release/working_names.h"

namespace tide {
namespace {

// Every occurrence, scanning left to right past each replaced match; an
// empty pattern changes nothing.
std::string RemoveAll(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) break;
    result.append(text.substr(from, at - from));
    from = at + pattern.size();
  }
  result.append(text.substr(from));
  return result;
}

void ReplaceChar(std::string& text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
}

// The UTF-16 units a UTF-8 text takes: one per character, two for those
// beyond U+FFFF (a four-byte sequence). Stray bytes count one each.
size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

}  // namespace

bool IsWindowsDeviceName(std::string_view name) {
  // Windows drops what follows the first dot, trailing blanks and a colon.
  std::string_view stem = name.substr(0, name.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoringAsciiCase(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(head, "COM") && !EqualsIgnoringAsciiCase(head, "LPT")) {
    return false;
  }
  const std::string_view digit = stem.substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
         digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::string GetMainDir(std::string_view path, char separator) {
  // The backward scan stops just past the second separator from the end.
  size_t n = path.size();
  int k = 0;
  while (k != 2 && n != 0) {
    if (path[n - 1] == separator) ++k;
    --n;
  }
  const std::string_view prefix = path.substr(0, n + 1);
  std::string rest = RemoveAll(path, prefix);
  if (!rest.empty()) rest.pop_back();
  return rest;
}

std::string ParentPath(std::string_view program_folder,
                       std::string_view folder_name, char separator) {
  std::string pattern(folder_name);
  pattern.push_back(separator);
  return RemoveAll(program_folder, pattern);
}

std::string DisplayName(std::string_view path_field,
                        std::string_view program_folder,
                        std::string_view folder_name, char separator) {
  std::string name(1, separator);
  name += RemoveAll(path_field, ParentPath(program_folder, folder_name, separator));
  return name;
}

RemoteLocation Get_Uri(std::string_view display_name,
                       std::string_view remote_root, int ftp_U_or_W,
                       char separator) {
  // A name without any separator has no folder part: it lies in the root.
  const size_t last = display_name.rfind(separator);
  const size_t dir_length = (last == std::string_view::npos) ? 0 : last + 1;
  RemoteLocation location;
  location.file_name = std::string(display_name.substr(dir_length));
  location.directory = std::string(remote_root);
  location.directory.append(display_name.substr(0, dir_length));
  if (ftp_U_or_W == 0) {
    ReplaceChar(location.directory, '/', '\\');
  } else {
    ReplaceChar(location.directory, '\\', '/');
  }
  return location;
}

bool IsAcceptedDestination(std::string_view path_field,
                           std::string_view install_directory, char separator,
                           bool ignore_case) {
  if (install_directory.empty() || path_field.size() < install_directory.size()) return false;
  // A NUL would cut the name at the OS; CR and LF cannot stand in a list line.
  if (path_field.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return false;
  }
  const std::string_view prefix = path_field.substr(0, install_directory.size());
  if (ignore_case ? !EqualsIgnoringAsciiCase(prefix, install_directory)
                  : prefix != install_directory) {
    return false;
  }
  // Checked before anything else goes to the OS or the server: such a name
  // could never be created, and its command would be refused as too long.
  const bool windows = separator == '\\';
  if (windows ? Utf16Units(path_field) > kMaxWindowsPathUnits
              : path_field.size() > kMaxPosixPathBytes) {
    return false;
  }
  // Windows takes "/" as a separator too, so a ".." between slashes counts.
  size_t start = 0;
  std::string_view name;  // the last component so far
  for (size_t i = 0; i <= path_field.size(); ++i) {
    if (i == path_field.size() || path_field[i] == separator || path_field[i] == '/') {
      name = path_field.substr(start, i - start);
      if (name == "..") return false;
      // A device name would reach the device, not a file in the folder.
      if (windows && i > install_directory.size() && IsWindowsDeviceName(name)) return false;
      start = i + 1;
    }
  }
  // A working file is the updater's own; a line may not replace or remove it.
  return !IsWorkingName(name);
}

bool IsAcceptedLocalDestination(std::string_view path_field,
                                std::string_view install_directory) {
  return IsAcceptedDestination(path_field, install_directory, kLocalSeparator,
                               kLocalPathsIgnoreCase);
}

}  // namespace tide
