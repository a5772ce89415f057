#include "common/release/path_mapping.h"

#include "common/base/ascii.h"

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

}  // namespace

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
  // Windows takes "/" as a separator too, so a ".." between slashes counts.
  size_t start = 0;
  for (size_t i = 0; i <= path_field.size(); ++i) {
    if (i == path_field.size() || path_field[i] == separator || path_field[i] == '/') {
      if (path_field.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

bool IsAcceptedLocalDestination(std::string_view path_field,
                                std::string_view install_directory) {
  return IsAcceptedDestination(path_field, install_directory, kLocalSeparator,
                               kLocalPathsIgnoreCase);
}

}  // namespace tide
