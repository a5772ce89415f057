#include "updater/whole_release.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "common/base/errors.h"
#include "common/platform/fs.h"
#include "common/release/path_mapping.h"
#include "common/release/working_names.h"
#include "updater/working_files.h"

namespace tide::updater {
namespace {

using Kind = os::InsideFolder::Kind;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// The journal: this header, one line per file ("o" when it replaces a file,
// "n" when it is new, a TAB, its path below the install folder with "/"
// between names), then the closing line. A journal without its closing
// line was cut short while being written, before anything moved.
constexpr std::string_view kHeader = "tide-journal 1";
constexpr std::string_view kClosing = "end";

struct Entry {
  std::string folder;  // "/" between names
  std::string name;
  bool had_old = false;
};

std::string RelativeOf(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string Encode(const std::vector<Entry>& entries) {
  std::string text(kHeader);
  text += '\n';
  for (const Entry& entry : entries) {
    text += entry.had_old ? "o\t" : "n\t";
    text += RelativeOf(entry.folder, entry.name);
    text += '\n';
  }
  text += kClosing;
  text += '\n';
  return text;
}

enum class Decoded { kWhole, kCutShort, kForeign };

Decoded Decode(const std::string& text, std::vector<Entry>& entries) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return Decoded::kCutShort;  // a line half written
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return Decoded::kCutShort;
  if (lines.front() != kHeader) return Decoded::kForeign;
  if (lines.size() < 2 || lines.back() != kClosing) return Decoded::kCutShort;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() < 3 || (line[0] != 'o' && line[0] != 'n') || line[1] != '\t') {
      return Decoded::kForeign;
    }
    const std::string_view relative = line.substr(2);
    const size_t cut = relative.rfind('/');
    Entry entry;
    entry.had_old = line[0] == 'o';
    entry.name = std::string(cut == std::string_view::npos ? relative : relative.substr(cut + 1));
    entry.folder = std::string(cut == std::string_view::npos ? "" : relative.substr(0, cut));
    // Only names an update may install; the folder is checked on opening.
    if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
        entry.name.find('\0') != std::string::npos || IsWorkingName(entry.name)) {
      return Decoded::kForeign;
    }
    entries.push_back(std::move(entry));
  }
  return Decoded::kWhole;
}

class Steps {
 public:
  explicit Steps(const std::function<void(int)>* hook) : hook_(hook) {}
  void Next() {
    if (hook_ != nullptr && *hook_) (*hook_)(count_);
    ++count_;
  }

 private:
  const std::function<void(int)>* hook_;
  int count_ = 0;
};

// Brings one file from wherever the pass left it to its new release: the
// old file aside, the part file in its place. Safe to repeat.
void MoveIn(const Entry& entry, const os::InsideFolder& at, Steps& steps) {
  const std::string part = PartNameFor(entry.name);
  if (at.KindOf(part) != Kind::kFile) return;  // already in
  const std::string aside = AsideNameFor(entry.name);
  if (entry.had_old && at.KindOf(aside) == Kind::kMissing &&
      at.KindOf(entry.name) != Kind::kMissing) {
    steps.Next();
    at.Replace(entry.name, aside, "");
  }
  steps.Next();
  at.Replace(part, entry.name, "");
}

// Brings one file back to its old release, from wherever the pass left it.
// Safe to repeat. Throws IoError when a move fails.
void PutBack(const Entry& entry, const os::InsideFolder& at) {
  const std::string part = PartNameFor(entry.name);
  const std::string aside = AsideNameFor(entry.name);
  if (entry.had_old) {
    // The old file back over the new one, or into its empty place.
    if (at.KindOf(aside) != Kind::kMissing) at.Replace(aside, entry.name, "");
  } else if (at.KindOf(part) != Kind::kFile && at.KindOf(entry.name) == Kind::kFile) {
    // A new file that went in goes again.
    if (!at.Remove(entry.name)) throw IoError("Cannot remove " + at.path() + entry.name);
  }
  if (at.KindOf(part) == Kind::kFile) at.Remove(part);
}

std::optional<os::InsideFolder> OpenIfThere(const std::string& install_directory,
                                            const std::string& folder) {
  try {
    return os::InsideFolder::Open(install_directory, folder, false);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// Undoes the pass, last file first. False when some file could not be put
// back: the journal then stays for another try.
bool RollBack(const std::string& install_directory, const std::vector<Entry>& entries) {
  bool whole = true;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // A folder that cannot be reached holds nothing the pass moved.
    const std::optional<os::InsideFolder> at = OpenIfThere(install_directory, it->folder);
    if (!at) continue;
    try {
      PutBack(*it, *at);
    } catch (const IoError&) {
      whole = false;
    }
  }
  return whole;
}

// Every file is in: the moves are made lasting, the aside copies removed
// (one a program still runs is recorded for a later start), then the
// journal. Cut short here, the next run finds nothing to move and ends the
// same way.
void Commit(const std::string& install_directory, const os::InsideFolder& root,
            const std::vector<Entry>& entries) {
  std::set<std::string> synced;
  for (const Entry& entry : entries) {
    const std::optional<os::InsideFolder> at = OpenIfThere(install_directory, entry.folder);
    if (!at) continue;
    try {
      if (synced.insert(entry.folder).second) at->Sync();
    } catch (const IoError&) {
    }
    if (!entry.had_old) continue;
    const std::string aside = AsideNameFor(entry.name);
    if (at->KindOf(aside) == Kind::kMissing || at->Remove(aside)) continue;
    try {
      RecordAside(install_directory, RelativeOf(entry.folder, aside));
    } catch (const IoError&) {
      // Unnoted, the copy stays: never removed by a guess.
    }
  }
  root.Remove(kJournalName);
}

// Moves every file of the journal in from wherever the pass stands, then
// commits; when a move fails, undoes the pass instead.
JournalOutcome MoveAllIn(const std::string& install_directory, const os::InsideFolder& root,
                         const std::vector<Entry>& entries, Steps& steps) {
  try {
    for (const Entry& entry : entries) {
      MoveIn(entry, os::InsideFolder::Open(install_directory, entry.folder, false), steps);
    }
  } catch (const IoError&) {
    if (!RollBack(install_directory, entries)) return JournalOutcome::kStuck;
    root.Remove(kJournalName);
    return JournalOutcome::kRolledBack;
  }
  steps.Next();
  Commit(install_directory, root, entries);
  return JournalOutcome::kCompleted;
}

std::string ToJournalFolder(std::string folder) {
  if (kLocalSeparator == '\\') std::replace(folder.begin(), folder.end(), '\\', '/');
  // Levels the folder text may carry that name no folder of their own.
  while (folder.ends_with('/')) folder.pop_back();
  return folder;
}

}  // namespace

void RemoveStagedParts(const std::string& install_directory, const std::vector<StagedFile>& files) {
  for (const StagedFile& file : files) {
    const std::optional<os::InsideFolder> at = OpenIfThere(install_directory, file.folder);
    if (at) at->Remove(PartNameFor(file.file_name));
  }
}

JournalOutcome InstallWholeRelease(const std::string& install_directory,
                                   const std::vector<StagedFile>& files,
                                   const std::function<void(int)>& before_step) {
  std::vector<Entry> entries;
  std::optional<os::InsideFolder> root;
  try {
    root.emplace(os::InsideFolder::Open(install_directory, "", false));
    for (const StagedFile& file : files) {
      const os::InsideFolder at = os::InsideFolder::Open(install_directory, file.folder, false);
      const Kind kind = at.KindOf(file.file_name);
      if (kind == Kind::kFolder) throw IoError("A folder stands at " + at.path() + file.file_name);
      // The aside name must be free; a copy left there runs no more.
      const std::string aside = AsideNameFor(file.file_name);
      if (at.KindOf(aside) != Kind::kMissing && !at.Remove(aside)) {
        throw IoError("Cannot remove " + at.path() + aside);
      }
      entries.push_back({ToJournalFolder(file.folder), file.file_name, kind != Kind::kMissing});
    }
    // The journal is whole on disk before the first move.
    const std::string text = Encode(entries);
    const FilePtr journal(root->CreateFresh(kJournalName));
    if (std::fwrite(text.data(), 1, text.size(), journal.get()) != text.size()) {
      throw IoError("Cannot write " + root->path() + kJournalName);
    }
    os::SyncToDisk(journal.get(), root->path() + kJournalName);
    root->Sync();
  } catch (const IoError&) {
    // Nothing moved yet.
    if (root) root->Remove(kJournalName);
    RemoveStagedParts(install_directory, files);
    return JournalOutcome::kRolledBack;
  }

  Steps steps(&before_step);
  return MoveAllIn(install_directory, *root, entries, steps);
}

JournalOutcome FinishInterruptedPass(const std::string& install_directory) {
  const std::optional<os::InsideFolder> root = OpenIfThere(install_directory, "");
  if (!root || root->KindOf(kJournalName) != Kind::kFile) return JournalOutcome::kNone;
  std::vector<Entry> entries;
  Decoded decoded;
  try {
    const FilePtr journal(root->OpenExisting(kJournalName, "rb"));
    decoded = Decode(ReadOpenFile(journal.get()), entries);
  } catch (const IoError&) {
    return JournalOutcome::kStuck;
  }
  if (decoded == Decoded::kForeign) return JournalOutcome::kStuck;
  if (decoded == Decoded::kCutShort) {
    // Written only in part: no move had begun. Its part files go with the
    // clean-up of working files that follows.
    return root->Remove(kJournalName) ? JournalOutcome::kRolledBack : JournalOutcome::kStuck;
  }
  Steps steps(nullptr);
  return MoveAllIn(install_directory, *root, entries, steps);
}

}  // namespace tide::updater
