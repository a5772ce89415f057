#include "updater/whole_release.h"

#include <algorithm>
#include <cstdio>
#include <map>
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
// line was cut short while being written, before anything moved. Once a
// move failed, the line kUndoing follows the closing one, written through
// before anything is put back: from then on every run undoes the pass, since
// a missing part file no longer means its file went in. Lines read may end
// in CR LF (a journal an editor saved again).
constexpr std::string_view kHeader = "tide-journal 1";
constexpr std::string_view kClosing = "end";
constexpr std::string_view kUndoing = "undo";

struct Entry {
  std::string folder;  // "/" between names
  std::string name;
  bool had_old = false;
};

struct Journal {
  std::vector<Entry> entries;
  bool undoing = false;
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

// One entry line, or nothing when it is not one an update may have written.
std::optional<Entry> DecodeEntry(std::string_view line) {
  if (line.size() < 3 || (line[0] != 'o' && line[0] != 'n') || line[1] != '\t') {
    return std::nullopt;
  }
  const std::string_view relative = line.substr(2);
  // Only the form Encode writes: names between single "/", none "." or ".."
  // nor holding a line break (no update installs such a name).
  for (size_t from = 0;;) {
    const size_t to = std::min(relative.find('/', from), relative.size());
    const std::string_view level = relative.substr(from, to - from);
    if (level.empty() || level == "." || level == ".." ||
        level.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      return std::nullopt;
    }
    if (to == relative.size()) break;
    from = to + 1;
  }
  const size_t cut = relative.rfind('/');
  Entry entry;
  entry.had_old = line[0] == 'o';
  entry.name = std::string(cut == std::string_view::npos ? relative : relative.substr(cut + 1));
  entry.folder = std::string(cut == std::string_view::npos ? "" : relative.substr(0, cut));
  // Only names an update may install; the folder is checked on opening.
  if (IsWorkingName(entry.name)) return std::nullopt;
  return entry;
}

Decoded Decode(const std::string& text, Journal& journal) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return Decoded::kCutShort;  // a line half written
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return Decoded::kCutShort;
  if (lines.front() != kHeader) return Decoded::kForeign;
  if (lines.size() >= 3 && lines.back() == kUndoing && lines[lines.size() - 2] == kClosing) {
    journal.undoing = true;
    lines.pop_back();
  }
  if (lines.size() < 2 || lines.back() != kClosing) return Decoded::kCutShort;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::optional<Entry> entry = DecodeEntry(lines[i]);
    if (!entry) return Decoded::kForeign;
    journal.entries.push_back(std::move(*entry));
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
// old file kept at its aside name, the part file in its place. Where the
// file system has hard links the old file keeps its name until the new one
// takes it, so that a move failing in between loses no name; else it is
// renamed aside. Safe to repeat while the pass goes forward (a missing part
// file then went in).
void MoveIn(const Entry& entry, const os::InsideFolder& at, Steps& steps) {
  const std::string part = PartNameFor(entry.name);
  if (at.KindOf(part) != Kind::kFile) return;  // already in
  const std::string aside = AsideNameFor(entry.name);
  if (entry.had_old && at.KindOf(aside) == Kind::kMissing &&
      at.KindOf(entry.name) != Kind::kMissing) {
    steps.Next();
    if (!at.LinkAs(entry.name, aside)) at.Replace(entry.name, aside, "");
  }
  steps.Next();
  at.Replace(part, entry.name, "");
}

// Whether two names in `at` are links to one file.
bool SameFile(const os::InsideFolder& at, const std::string& a, const std::string& b) {
  const std::optional<os::FileIdentity> first = os::IdentityOf(at.path() + a);
  return first && first == os::IdentityOf(at.path() + b);
}

// Brings one file back to its old release, from wherever the pass (going
// forward, then back) left it; its part file stays for PutBackAll to remove
// once every file is back. Safe to repeat while the pass goes back. Throws
// IoError when a move fails.
void PutBack(const Entry& entry, const os::InsideFolder& at) {
  const std::string part = PartNameFor(entry.name);
  if (entry.had_old) {
    const std::string aside = AsideNameFor(entry.name);
    if (at.KindOf(aside) == Kind::kMissing) return;
    if (at.KindOf(part) == Kind::kFile && at.KindOf(entry.name) == Kind::kFile &&
        SameFile(at, entry.name, aside)) {
      // Never replaced: the aside name is a second link to the old file.
      if (!at.Remove(aside)) throw IoError("Cannot remove " + at.path() + aside);
    } else {
      // The old file back over the new one, or into its empty place.
      at.Replace(aside, entry.name, "");
    }
  } else if (at.KindOf(part) != Kind::kFile && at.KindOf(entry.name) == Kind::kFile) {
    // A new file that went in goes again.
    if (!at.Remove(entry.name)) throw IoError("Cannot remove " + at.path() + entry.name);
  }
}

std::optional<os::InsideFolder> OpenIfThere(const std::string& install_directory,
                                            const std::string& folder) {
  try {
    return os::InsideFolder::Open(install_directory, folder, false);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// Undoes the pass, last file first, then removes the part files: only once
// every file is back, as a part file still there is what tells a file that
// never went in. False when some file could not be put back: the journal
// then stays (saying the pass goes back) for another try.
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
  if (!whole) return false;
  // What cannot go now goes with the next start's clean-up of working files.
  for (const Entry& entry : entries) {
    const std::optional<os::InsideFolder> at = OpenIfThere(install_directory, entry.folder);
    if (at) at->Remove(PartNameFor(entry.name));
  }
  return true;
}

// What one file of the pass is on the disk: still its old release (a new
// file not yet there counts so), its new one, or neither (no file at its
// name: the pass stood between its two moves).
enum class FileState { kOld, kNew, kMissing };

FileState StateOf(const Entry& entry, const os::InsideFolder& at, bool undoing) {
  const bool part = at.KindOf(PartNameFor(entry.name)) == Kind::kFile;
  const bool named = at.KindOf(entry.name) == Kind::kFile;
  if (!entry.had_old) {
    if (part || !named) return FileState::kOld;
    return FileState::kNew;
  }
  const bool aside = at.KindOf(AsideNameFor(entry.name)) != Kind::kMissing;
  if (!named) return FileState::kMissing;
  if (undoing) return aside && !part ? FileState::kNew : FileState::kOld;
  return part ? FileState::kOld : FileState::kNew;
}

// Whether the files of a pass that could be neither finished nor undone
// are one release all the same (every one old, or every one new), so that
// its program may run on them.
bool LeftWhole(const std::string& install_directory, const Journal& journal) {
  bool old_seen = false;
  bool new_seen = false;
  for (const Entry& entry : journal.entries) {
    const std::optional<os::InsideFolder> at = OpenIfThere(install_directory, entry.folder);
    if (!at) return false;
    switch (StateOf(entry, *at, journal.undoing)) {
      case FileState::kOld: old_seen = true; break;
      case FileState::kNew: new_seen = true; break;
      case FileState::kMissing: return false;
    }
  }
  return !(old_seen && new_seen);
}

// How deep the look for working files goes, as the clean-up's.
constexpr int kMaxDepth = 64;

// Whether a working file `wanted` accepts stands anywhere in `folder` (links
// not followed; a folder that cannot be looked into counts as holding one).
bool Holds(const os::InsideFolder& folder, bool (*wanted)(std::string_view), int depth) {
  for (const auto& [name, kind] : folder.Entries()) {
    if (kind == Kind::kFolder && depth < kMaxDepth) {
      try {
        if (Holds(folder.Sub(name), wanted, depth + 1)) return true;
      } catch (const IoError&) {
        return true;
      }
    } else if (wanted(name)) {
      return true;
    }
  }
  return false;
}

bool IsPassFileName(std::string_view name) { return IsPartName(name) || IsAsideName(name); }

// A pass the journal no longer tells of leaves a part file or an aside copy
// until its last move; an aside copy is made only once moves have begun.
bool HoldsPassFiles(const os::InsideFolder& root) { return Holds(root, IsPassFileName, 0); }
bool HoldsAsideCopies(const os::InsideFolder& root) { return Holds(root, IsAsideName, 0); }

// Writes down, through to the disk, that the pass now goes back. False when
// it cannot be: the pass is then left as it stands, still going forward.
bool MarkUndoing(const os::InsideFolder& root) {
  try {
    const FilePtr journal(root.OpenExisting(kJournalName, "ab"));
    const std::string line = std::string(kUndoing) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), journal.get()) != line.size()) return false;
    os::SyncToDisk(journal.get(), root.path() + kJournalName);
    return true;
  } catch (const IoError&) {
    return false;
  }
}

// Every file is in: the moves are made lasting, then the aside copies
// removed (one a program still runs is recorded for a later start), then
// the journal. An old copy goes only once its new file surely stands at its
// name: when a folder cannot be synced, or a copy can be neither removed nor
// recorded, the journal stays and the next run, finding nothing to move,
// commits again.
void Commit(const std::string& install_directory, const os::InsideFolder& root,
            const std::vector<Entry>& entries) {
  std::set<std::string> folders;
  for (const Entry& entry : entries) folders.insert(entry.folder);
  for (const std::string& folder : folders) {
    try {
      os::InsideFolder::Open(install_directory, folder, false).Sync();
    } catch (const IoError&) {
      return;
    }
  }
  bool done = true;
  for (const Entry& entry : entries) {
    if (!entry.had_old) continue;
    const std::optional<os::InsideFolder> at = OpenIfThere(install_directory, entry.folder);
    if (!at) return;
    const std::string aside = AsideNameFor(entry.name);
    if (at->KindOf(aside) == Kind::kMissing) continue;
    if (at->KindOf(entry.name) != Kind::kFile) {
      done = false;
      continue;
    }
    if (at->Remove(aside)) continue;
    try {
      RecordAside(install_directory, RelativeOf(entry.folder, aside));
    } catch (const IoError&) {
      done = false;  // unnoted, the copy stays for the next commit
    }
  }
  if (done) root.Remove(kJournalName);
}

// Undoes the pass: written down first, so that a run cut in the middle of
// it, or one whose undo fails too, is undone by the next run.
JournalOutcome Undo(const std::string& install_directory, const os::InsideFolder& root,
                    Journal& journal) {
  if (!journal.undoing) {
    if (!MarkUndoing(root)) {
      return LeftWhole(install_directory, journal) ? JournalOutcome::kStuckWhole
                                                   : JournalOutcome::kStuck;
    }
    journal.undoing = true;
  }
  if (!RollBack(install_directory, journal.entries)) {
    return LeftWhole(install_directory, journal) ? JournalOutcome::kStuckWhole
                                                 : JournalOutcome::kStuck;
  }
  root.Remove(kJournalName);
  return JournalOutcome::kRolledBack;
}

// Moves every file of the journal in from wherever the pass stands, then
// commits; when a move fails (or the pass already goes back), undoes the
// pass instead.
JournalOutcome MoveAllIn(const std::string& install_directory, const os::InsideFolder& root,
                         Journal& journal, Steps& steps) {
  if (journal.undoing) return Undo(install_directory, root, journal);
  try {
    for (const Entry& entry : journal.entries) {
      MoveIn(entry, os::InsideFolder::Open(install_directory, entry.folder, false), steps);
    }
  } catch (const IoError&) {
    return Undo(install_directory, root, journal);
  }
  steps.Next();
  Commit(install_directory, root, journal.entries);
  return JournalOutcome::kCompleted;
}

std::string ToJournalFolder(std::string folder) {
  if (kLocalSeparator == '\\') std::replace(folder.begin(), folder.end(), '\\', '/');
  // Levels the folder text may carry that name no folder of their own.
  while (folder.ends_with('/')) folder.pop_back();
  return folder;
}

// A journal that cannot be taken up: stuck, and whole when no working file
// of a pass is left in the install folder.
JournalOutcome Unreadable(const os::InsideFolder& root) {
  return HoldsPassFiles(root) ? JournalOutcome::kUnreadable : JournalOutcome::kUnreadableWhole;
}

// The part files on the disk before the journal says they are to move in:
// one sync of each file system they are on, where the platform has such a
// call, else each file alone. Throws IoError when one cannot be synced.
void SyncParts(const std::string& install_directory, const std::vector<StagedFile>& files) {
  std::set<uint64_t> synced_devices;
  std::set<std::string> folders;
  for (const StagedFile& file : files) folders.insert(file.folder);
  for (const std::string& folder : folders) {
    const os::InsideFolder at = os::InsideFolder::Open(install_directory, folder, false);
    const std::optional<os::FileIdentity> identity = os::IdentityOf(at.path());
    if (!identity) throw IoError("Cannot read " + at.path());
    if (synced_devices.contains(identity->device)) continue;
    if (at.SyncFileSystem()) {
      synced_devices.insert(identity->device);
      continue;
    }
    for (const StagedFile& file : files) {
      if (file.folder == folder) at.SyncFile(PartNameFor(file.file_name));
    }
  }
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
  Journal journal;
  std::vector<Entry>& entries = journal.entries;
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
    SyncParts(install_directory, files);
    // The journal is whole on disk before the first move.
    const std::string text = Encode(entries);
    const FilePtr journal(root->CreateFresh(kJournalName));
    if (std::fwrite(text.data(), 1, text.size(), journal.get()) != text.size()) {
      throw IoError("Cannot write " + root->path() + kJournalName);
    }
    os::SyncToDisk(journal.get(), root->path() + kJournalName);
    root->Sync();
  } catch (const IoError&) {
    // Nothing moved yet. A journal that cannot go may be whole: its part
    // files then stay, for the next run to finish the pass.
    if (root && !root->Remove(kJournalName) && root->KindOf(kJournalName) != Kind::kMissing) {
      return JournalOutcome::kStuckWhole;
    }
    RemoveStagedParts(install_directory, files);
    return JournalOutcome::kRolledBack;
  }

  Steps steps(&before_step);
  return MoveAllIn(install_directory, *root, journal, steps);
}

JournalText ReadJournalText(const std::string& text) {
  Journal journal;
  JournalText read;
  switch (Decode(text, journal)) {
    case Decoded::kWhole: read.form = JournalText::Form::kWhole; break;
    case Decoded::kCutShort: read.form = JournalText::Form::kCutShort; return read;
    case Decoded::kForeign: read.form = JournalText::Form::kForeign; return read;
  }
  read.undoing = journal.undoing;
  for (const Entry& entry : journal.entries) {
    read.files.push_back({{entry.folder, entry.name}, entry.had_old});
  }
  return read;
}

std::string WriteJournalText(const JournalText& journal) {
  std::vector<Entry> entries;
  for (const auto& [file, had_old] : journal.files) {
    entries.push_back({file.folder, file.file_name, had_old});
  }
  return Encode(entries) + (journal.undoing ? std::string(kUndoing) + "\n" : "");
}

namespace {

// What a pass left in one folder without its journal: the aside copies it
// made (not those the record names: a plain slot's running files), each
// with the file whose name it stands for, found among the folder's names by
// the hash in the copy's name.
struct LeftAside {
  std::string aside;
  std::optional<std::string> name;  // none: no name of the folder hashes to it
};

std::vector<LeftAside> AsidesLeftIn(const os::InsideFolder& at, const std::string& relative,
                                    const std::set<std::string>& recorded, bool& parts_left) {
  std::vector<LeftAside> left;
  std::map<std::string, std::string> names;  // aside name -> name
  for (const auto& [name, kind] : at.Entries()) {
    if (IsPartName(name)) parts_left = true;
    if (IsAsideName(name) && !recorded.contains(RelativeOf(relative, name))) {
      left.push_back({name, std::nullopt});
    } else if (!IsWorkingName(name) && kind != Kind::kFolder) {
      names.emplace(AsideNameFor(name), name);
    }
  }
  for (LeftAside& copy : left) {
    if (const auto found = names.find(copy.aside); found != names.end()) copy.name = found->second;
  }
  return left;
}

// Puts one old copy back, or, when its file already went in for good
// (`finishing`), removes it. False when it cannot be done.
bool SettleAside(const os::InsideFolder& at, const LeftAside& copy, bool finishing) {
  if (!copy.name) return false;  // its name stands empty: unknown
  const std::string& name = *copy.name;
  try {
    const bool replaced = !SameFile(at, name, copy.aside);
    if (finishing && replaced) return at.Remove(copy.aside);
    if (!replaced) return at.Remove(copy.aside);  // a second link to the file there
    at.Replace(copy.aside, name, "");
    return true;
  } catch (const IoError&) {
    return false;
  }
}

}  // namespace

JournalOutcome SettlePassWithoutJournal(const std::string& install_directory,
                                        const std::vector<std::string>& other_installs) {
  const std::optional<os::InsideFolder> root = OpenIfThere(install_directory, "");
  if (!root || root->KindOf(kJournalName) != Kind::kMissing) return JournalOutcome::kNone;
  const std::set<std::string> recorded = RecordedAsides(*root);
  bool parts_left = false;
  std::vector<std::pair<std::string, std::vector<LeftAside>>> found;
  WalkInstallFolder(*root, other_installs, [&](const os::InsideFolder& at, const std::string& relative) {
    std::vector<LeftAside> left = AsidesLeftIn(at, relative, recorded, parts_left);
    if (!left.empty()) found.emplace_back(relative, std::move(left));
  });
  if (found.empty()) return JournalOutcome::kNone;
  // A part file left means moves were still to come: undone. None left, every
  // file went in and only the old copies wait to go.
  const bool finishing = !parts_left;
  bool settled = true;
  for (const auto& [relative, left] : found) {
    const std::optional<os::InsideFolder> at = OpenIfThere(install_directory, relative);
    for (const LeftAside& copy : left) settled = at && SettleAside(*at, copy, finishing) && settled;
  }
  if (!settled) return JournalOutcome::kStuck;
  return finishing ? JournalOutcome::kCompleted : JournalOutcome::kRolledBack;
}

bool PassUnderWay(const std::string& install_directory) {
  const std::optional<os::InsideFolder> root = OpenIfThere(install_directory, "");
  return root && root->KindOf(kJournalName) != Kind::kMissing;
}

JournalOutcome FinishInterruptedPass(const std::string& install_directory,
                                     const WithoutJournal& settle) {
  const std::optional<os::InsideFolder> root = OpenIfThere(install_directory, "");
  if (!root) return JournalOutcome::kNone;
  const Kind kind = root->KindOf(kJournalName);
  if (kind == Kind::kMissing) {
    return settle.whole_release ? SettlePassWithoutJournal(install_directory, settle.other_installs)
                                : JournalOutcome::kNone;
  }
  // A folder or a link at its name: nothing to read the pass from.
  if (kind != Kind::kFile) return Unreadable(*root);
  Journal journal;
  Decoded decoded;
  try {
    const FilePtr file(root->OpenExisting(kJournalName, "rb"));
    decoded = Decode(ReadOpenFile(file.get()), journal);
  } catch (const IoError&) {
    return Unreadable(*root);
  }
  if (decoded == Decoded::kForeign) return Unreadable(*root);
  if (decoded == Decoded::kCutShort) {
    // Written only in part: no move had begun, unless an aside copy says
    // otherwise (the journal was cut later). Its part files go with the
    // clean-up of working files that follows.
    // Cut later, it tells no more than the names of the working files do.
    const bool moved = HoldsAsideCopies(*root);
    if (moved && !settle.whole_release) return JournalOutcome::kStuck;
    if (!root->Remove(kJournalName)) return JournalOutcome::kStuck;
    if (!moved) return JournalOutcome::kRolledBack;
    return SettlePassWithoutJournal(install_directory, settle.other_installs);
  }
  Steps steps(nullptr);
  return MoveAllIn(install_directory, *root, journal, steps);
}

}  // namespace tide::updater
