#include "publisher/source_selection.h"

#include <algorithm>
#include <string_view>

#include "common/base/ascii.h"

namespace tide::publisher {
namespace {

// Every occurrence of `from` replaced by `to`, left to right, without
// rescanning replaced text. An empty `from` replaces nothing.
std::string ReplaceAll(std::string text, std::string_view from,
                       std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t start = 0;
  for (size_t hit = text.find(from); hit != std::string::npos;
       hit = text.find(from, start)) {
    out.append(text, start, hit - start);
    out.append(to);
    start = hit + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// The path rules need a name in front of the program folder's own: on Windows
// the drive ("C:\prog.exe" has its last separator at position 3, counting
// from 1); on POSIX a folder below a first-level folder ("/opt/Prog/").
bool IsRootFolder(std::string_view source_folder, char separator) {
  if (separator == '\\') return source_folder.size() == 3;
  return std::count(source_folder.begin(), source_folder.end(), separator) < 3;
}

}  // namespace

bool Parse_FilePathName(SourceSelection& selection, char separator) {
  const std::string& path = selection.main_executable_path;
  const size_t last = path.rfind(separator);
  // A path without any separator names no folder at all.
  if (last == std::string::npos) return false;
  const std::string source_folder = path.substr(0, last + 1);
  if (IsRootFolder(source_folder, separator)) return false;
  selection.source_folder = source_folder;
  selection.main_executable_name = path.substr(last + 1);
  selection.audit_list_name = AuditListName(selection.main_executable_name);
  return true;
}

std::string AuditListName(const std::string& main_executable_name) {
  // Upper-cases ASCII letters only: the bytes of multi-byte characters stay.
  const std::string upper = ToUpperAscii(main_executable_name);
  if (upper.find(".EXE") == std::string::npos) return upper + ".MD5";
  return ReplaceAll(upper, ".EXE", ".MD5");
}

std::string SkipNameFromPick(const std::string& picked_path,
                             const std::string& source_folder) {
  return ReplaceAll(picked_path, source_folder, "");
}

}  // namespace tide::publisher
