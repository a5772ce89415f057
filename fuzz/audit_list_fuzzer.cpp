// Fuzz target: an AuditList file of any bytes read as the updater reads a
// published list (LoadListLines, SplitAuditLine), and each path field put
// through the path rules with "/" and "\" as the separator: the program
// folder name, the remote location and the accepted-destination check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/release/audit_list.h"
#include "common/release/path_mapping.h"
#include "fuzz/fuzz_check.h"

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWith(std::string_view text, std::string_view prefix, bool ignore_case) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ignore_case ? AsciiLower(text[i]) != AsciiLower(prefix[i]) : text[i] != prefix[i]) {
      return false;
    }
  }
  return true;
}

bool HasDotDot(std::string_view path, char separator) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == separator || path[i] == '/') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// The install folder a list like this one would come with: the first path
// field up to its last separator, or a usual folder when it has none.
std::string InstallDirectory(std::string_view first_path, char separator) {
  const size_t last = first_path.rfind(separator);
  if (last != std::string_view::npos && last > 0) {
    return std::string(first_path.substr(0, last + 1));
  }
  return separator == '/' ? "/opt/Prog/" : "C:\\Apps\\Prog\\";
}

void CheckProgramFolderName(const std::string& install_directory, char separator) {
  const std::string name = tide::GetMainDir(install_directory, separator);
  const size_t separators = std::count(install_directory.begin(), install_directory.end(), separator);
  // With a name in front of the folder's own, the rule gives the text
  // between the last two separators.
  if (separators >= 3 && install_directory.back() == separator) {
    const size_t last = install_directory.size() - 1;
    const size_t before = install_directory.rfind(separator, last - 1);
    TIDE_FUZZ_CHECK(name == install_directory.substr(before + 1, last - before - 1));
  }
}

void CheckPath(std::string_view path, const std::string& install_directory, char separator) {
  const std::string folder_name = tide::GetMainDir(install_directory, separator);
  const std::string display =
      tide::DisplayName(path, install_directory, folder_name, separator);
  TIDE_FUZZ_CHECK(!display.empty() && display.front() == separator);

  for (int ftp_U_or_W : {0, 1, -3}) {
    for (std::string_view root : {"", "/", "/srv/"}) {
      const tide::RemoteLocation at = tide::Get_Uri(display, root, ftp_U_or_W, separator);
      const char server = ftp_U_or_W == 0 ? '\\' : '/';
      const char other = ftp_U_or_W == 0 ? '/' : '\\';
      TIDE_FUZZ_CHECK(at.file_name.find(separator) == std::string::npos);
      TIDE_FUZZ_CHECK(at.directory.find(other) == std::string::npos);
      TIDE_FUZZ_CHECK(!at.directory.empty() && at.directory.back() == server);
      TIDE_FUZZ_CHECK(at.directory.size() + at.file_name.size() == root.size() + display.size());
    }
  }

  const bool exact = tide::IsAcceptedDestination(path, install_directory, separator, false);
  const bool any_case = tide::IsAcceptedDestination(path, install_directory, separator, true);
  if (exact) TIDE_FUZZ_CHECK(any_case);
  if (any_case) {
    TIDE_FUZZ_CHECK(StartsWith(path, install_directory, !exact));
    TIDE_FUZZ_CHECK(!HasDotDot(path, separator));
    TIDE_FUZZ_CHECK(path.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tide::fuzz::ScratchFile list_file("list.MD5");
  const std::vector<std::string> lines =
      tide::LoadListLines(list_file.Write(reinterpret_cast<const char*>(data), size));

  std::string joined;
  size_t line_bytes = 0;
  for (const std::string& line : lines) {
    TIDE_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    joined += line + "\r\n";
    line_bytes += line.size();
  }
  // Every line but the last ended in at least one byte of the file.
  if (!lines.empty()) TIDE_FUZZ_CHECK(line_bytes + lines.size() - 1 <= size);
  // The lines written back as the publisher writes them read the same.
  TIDE_FUZZ_CHECK(tide::LoadListLines(list_file.Write(joined.data(), joined.size())) == lines);

  if (lines.empty()) return 0;
  for (char separator : {'/', '\\'}) {
    const std::string install_directory =
        InstallDirectory(tide::SplitAuditLine(lines.front()).path, separator);
    CheckProgramFolderName(install_directory, separator);
    for (size_t i = 0; i < lines.size() && i < 32; ++i) {
      const tide::AuditLineFields fields = tide::SplitAuditLine(lines[i]);
      TIDE_FUZZ_CHECK(fields.path.find('\t') == std::string_view::npos);
      if (fields.path.size() < lines[i].size()) {
        TIDE_FUZZ_CHECK(std::string(fields.path) + '\t' + std::string(fields.digest) == lines[i]);
      } else {
        TIDE_FUZZ_CHECK(fields.digest.empty());
      }
      CheckPath(fields.path, install_directory, separator);
    }
  }
  return 0;
}
