#include "updater/release_state.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/base/errors.h"
#include "common/base/system_random.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "common/platform/fs.h"
#include "common/platform/input_file.h"
#include "common/platform/os.h"
#include "common/release/release_signature.h"
#include "common/release/working_names.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;

std::string SlotKey(const ProgramSlot& slot) { return slot.install_directory + slot.check_file; }

struct StateLine {
  std::string released;
  std::string key;
};

// The lines "<time>\t<key>\n" (a CR before the LF is taken too: the file
// was edited by hand); nullopt when any line has another form or the last
// one has no LF (it was cut short).
std::optional<std::vector<StateLine>> ParseLines(std::string_view text) {
  std::vector<StateLine> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !IsUtcTimestamp(line.substr(0, tab)) ||
        tab + 1 >= line.size()) {
      return std::nullopt;
    }
    lines.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's lines; none for a missing file or a link, which is never
// followed (the next record replaces it). nullopt when it cannot be read or
// parsed. Only a regular file is opened: a FIFO would wait for a writer.
std::optional<std::vector<StateLine>> ReadState(const fs::path& state_file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(state_file, ec);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::symlink) {
    return std::vector<StateLine>();
  }
  if (ec || status.type() != fs::file_type::regular) return std::nullopt;
  std::string bytes;
  try {
    // Opened without waiting, and checked again once open: a FIFO swapped
    // in meanwhile is refused too.
    os::InputFile input;
    input.Open(state_file, /*listed_regular=*/false);
    char block[4096];
    while (!input.at_end() && bytes.size() <= kMaxReleaseStateBytes) {
      bytes.append(block, input.Read(reinterpret_cast<uint8_t*>(block), sizeof block));
    }
  } catch (const IoError&) {
    return std::nullopt;
  }
  if (bytes.size() > kMaxReleaseStateBytes) return std::nullopt;
  return ParseLines(bytes);
}

// How long a record waits for another run's record to be written: a few
// small writes, so this is far more than it ever takes.
constexpr auto kStateLockWait = std::chrono::seconds(10);
constexpr auto kStateLockPoll = std::chrono::milliseconds(20);

// The folder may be an install folder this run holds locked: only the file
// is locked here.
os::FileLock LockStates(const fs::path& state_file) {
  const fs::path folder = state_file.parent_path().empty() ? fs::path(".") : state_file.parent_path();
  const auto until = std::chrono::steady_clock::now() + kStateLockWait;
  for (;;) {
    std::optional<os::FileLock> lock =
        os::FileLock::TakeFileOnly(os::InsideFolder::Open(text::FromPath(folder), "", false),
                                   kStateLockName);
    if (lock) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= until) {
      throw IoError("cannot lock " + text::FromPath(state_file) + ": another run holds it");
    }
    std::this_thread::sleep_for(kStateLockPoll);
  }
}

// Writes `text` whole beside `file`, then renames it over it: a run that
// stops midway leaves the old file, and a link planted at either name is
// replaced. Throws IoError.
void ReplaceWhole(const fs::path& file, const std::string& text) {
  fs::path fresh = file;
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
    fs::rename(fresh, file, ec);
    if (ec) throw IoError("cannot replace " + text::FromPath(file) + ": " + ec.message());
  } catch (const IoError&) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    throw;
  }
}

constexpr std::string_view kInstallIdWord = "tide-install-id ";
constexpr size_t kInstallIdBytes = 16;

// The id its file holds into `id`, nothing when there is no file (or a
// link, never followed). False when the file is there but holds no id.
bool ReadInstallId(const fs::path& id_file, std::optional<std::string>& id) {
  id.reset();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(id_file, ec);
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::symlink) {
    return true;
  }
  if (ec || status.type() != fs::file_type::regular) return false;
  FileBytes read = ReadFileBytes(id_file, 256);
  if (read.status != FileReadStatus::kRead) return false;
  std::string_view text = read.bytes;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!text.starts_with(kInstallIdWord)) return false;
  text.remove_prefix(kInstallIdWord.size());
  if (text.size() != 2 * kInstallIdBytes ||
      text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  id = std::string(text);
  return true;
}

}  // namespace

InstalledRelease NewestInstalledRelease(const fs::path& state_file, const ProgramSlot& slot) {
  InstalledRelease result;
  const std::optional<std::vector<StateLine>> lines = ReadState(state_file);
  if (!lines) {
    result.readable = false;
    return result;
  }
  const std::string key = SlotKey(slot);
  for (const StateLine& line : *lines) {
    if (line.key == key) result.released = line.released;
  }
  return result;
}

void RecordInstalledRelease(const fs::path& state_file, const ProgramSlot& slot,
                            const std::string& released) {
  const os::FileLock lock = LockStates(state_file);
  const std::optional<std::vector<StateLine>> old_lines = ReadState(state_file);
  if (!old_lines) throw IoError("cannot read " + text::FromPath(state_file));
  const std::string key = SlotKey(slot);
  std::string text;
  for (const StateLine& line : *old_lines) {
    if (line.key != key) text.append(line.released).append("\t").append(line.key).append("\n");
  }
  text.append(released).append("\t").append(key).append("\n");

  ReplaceWhole(state_file, text);
}

fs::path InstallIdFileFor(const fs::path& state_file) {
  std::string name = text::FromPath(state_file.filename());
  constexpr std::string_view kStateSuffix = ".STATE";
  if (name.ends_with(kStateSuffix)) name.resize(name.size() - kStateSuffix.size());
  return state_file.parent_path() / text::ToPath(name + ".ID");
}

std::optional<std::string> InstallId(const fs::path& state_file) {
  const fs::path id_file = InstallIdFileFor(state_file);
  std::optional<std::string> id;
  if (!ReadInstallId(id_file, id)) return std::nullopt;
  if (id) return id;
  try {
    // Drawn under the lock: two first runs at once keep one id.
    const os::FileLock lock = LockStates(state_file);
    if (!ReadInstallId(id_file, id)) return std::nullopt;
    if (id) return id;
    std::array<unsigned char, kInstallIdBytes> bytes{};
    FillWithSystemRandom(bytes.data(), bytes.size());
    std::string drawn;
    for (unsigned char byte : bytes) {
      drawn.push_back("0123456789abcdef"[byte >> 4]);
      drawn.push_back("0123456789abcdef"[byte & 15]);
    }
    ReplaceWhole(id_file, std::string(kInstallIdWord) + drawn + "\n");
    return drawn;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace tide::updater
