#include "common/audit_list.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>

#include "common/errors.h"
#include "common/md5.h"
#include "common/path_mapping.h"

namespace tide {
namespace {

namespace fs = std::filesystem;

// Calls `on_file(line_path, file)` for every file to list, in walk order:
// entries as the file system returns them, sub-folders walked where met.
// `folder_text` ends in the separator and is the text the lines begin with.
void Walk(const std::string& folder_text, const fs::path& folder,
          const std::vector<std::string>& leave_out,
          const std::function<void(const std::string&, const fs::path&)>& on_file) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // a folder that cannot be listed adds nothing
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    const fs::file_status link_status = entry.symlink_status(type_ec);
    if (fs::is_symlink(link_status)) {
      // A link to a folder is neither walked nor listed.
      if (fs::is_directory(entry.status(type_ec))) continue;
    } else if (fs::is_directory(link_status)) {
      Walk(folder_text + name + kLocalSeparator, entry.path(), leave_out, on_file);
      continue;
    }
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    on_file(folder_text + name, entry.path());
  }
  // An error while listing ends this folder's listing, like a failed
  // FindNextFile: what was met so far stays.
}

}  // namespace

void GetFileList(const std::string& folder,
                 const std::vector<std::string>& leave_out, std::ostream& out) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  std::string folder_text = folder;
  if (folder_text.empty() || folder_text.back() != kLocalSeparator) folder_text.push_back(kLocalSeparator);

  // No entry has an empty name, so empty names are dropped up front.
  std::vector<std::string> names;
  std::copy_if(leave_out.begin(), leave_out.end(), std::back_inserter(names),
               [](const std::string& n) { return !n.empty(); });

  try {
    Walk(folder_text, fs::path(folder_text), names,
         [&out](const std::string& line_path, const fs::path& file) {
           const std::string digest = GetFileMD5(file);
           std::string line;
           line.reserve(line_path.size() + 36);
           line.append(line_path).append(1, '\t').append(digest).append("\r\n");
           out.write(line.data(), static_cast<std::streamsize>(line.size()));
         });
  } catch (...) {
    out.flush();
    throw;
  }
}

std::vector<std::string> UpdaterLeaveOut(const ProgramSlot& slot) {
  return {slot.check_file, "local_" + slot.check_file, slot.skip_file};
}

std::vector<std::string> PublisherLeaveOut(const std::string& audit_list_name,
                                           const std::string& skip_name) {
  return {audit_list_name, skip_name};
}

std::vector<std::string> LoadListLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw IoError("Cannot open list file '" + file.string() + "'");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw IoError("Cannot read list file '" + file.string() + "'");

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

AuditLineFields SplitAuditLine(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return {line, {}};
  return {line.substr(0, tab), line.substr(tab + 1)};
}

}  // namespace tide
