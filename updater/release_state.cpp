#include "updater/release_state.h"

#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "common/platform/fs.h"
#include "common/platform/os.h"
#include "common/release/release_signature.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;

std::string SlotKey(const ProgramSlot& slot) { return slot.install_directory + slot.check_file; }

struct StateLine {
  std::string released;
  std::string key;
};

// The lines of the form "<time>\t<key>"; others are dropped.
std::vector<StateLine> ParseLines(std::string_view text) {
  std::vector<StateLine> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos && IsUtcTimestamp(line.substr(0, tab)) &&
        tab + 1 < line.size()) {
      lines.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's bytes; empty for a missing file or a link, which is never
// followed (the next record replaces it). nullopt when it cannot be read.
std::optional<std::string> ReadState(const fs::path& state_file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(state_file, ec);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::symlink) {
    return std::string();
  }
  if (ec) return std::nullopt;
  FileBytes read = ReadFileBytes(state_file, kMaxReleaseStateBytes + 1);
  if (read.status != FileReadStatus::kRead || read.bytes.size() > kMaxReleaseStateBytes) {
    return std::nullopt;
  }
  return std::move(read.bytes);
}

}  // namespace

InstalledRelease NewestInstalledRelease(const fs::path& state_file, const ProgramSlot& slot) {
  InstalledRelease result;
  const std::optional<std::string> text = ReadState(state_file);
  if (!text) {
    result.readable = false;
    return result;
  }
  const std::string key = SlotKey(slot);
  for (const StateLine& line : ParseLines(*text)) {
    if (line.key == key) result.released = line.released;
  }
  return result;
}

void RecordInstalledRelease(const fs::path& state_file, const ProgramSlot& slot,
                            const std::string& released) {
  const std::optional<std::string> old_text = ReadState(state_file);
  if (!old_text) throw IoError("cannot read " + text::FromPath(state_file));
  const std::string key = SlotKey(slot);
  std::string text;
  for (const StateLine& line : ParseLines(*old_text)) {
    if (line.key != key) text.append(line.released).append("\t").append(line.key).append("\n");
  }
  text.append(released).append("\t").append(key).append("\n");

  // Written whole beside it, then renamed over it: a run that stops midway
  // leaves the old file, and a link planted at either name is replaced.
  fs::path fresh = state_file;
  fresh += ".new";
  const std::string fresh_name = text::FromPath(fresh);
  os::CreateFreshFile(fresh_name);
  std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  try {
    if (!out) throw IoError("cannot write " + fresh_name);
    // Replaces the old file in one step on both platforms.
    std::error_code ec;
    fs::rename(fresh, state_file, ec);
    if (ec) throw IoError("cannot replace " + text::FromPath(state_file) + ": " + ec.message());
  } catch (const IoError&) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw;
  }
}

}  // namespace tide::updater
