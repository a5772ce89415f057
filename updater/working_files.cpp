/*
 * Keeps an install folder to one run, and tracks and clears the working files left in it.
 * RecordAside appends one path per line to a record on disk; RemoveStaleWorkingFiles and
 * RecordedAsides parse that same format, so the three must change together. The clean-up settles
 * the record first, then walks the tree for part and delta files, bounded by depth and by the
 * identities of other slots' folders. Nothing is held in memory between calls: the record alone
 * carries the state.
 */
#include "updater/working_files.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/release/path_mapping.h"

namespace tide::updater {
namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// How deep the clean-up looks: deeper trees are not a program's.
constexpr int kMaxDepth = 64;

// The folders the clean-up stays out of, by identity.
using Fences = std::vector<os::FileIdentity>;

bool Fenced(const Fences& fences, const std::string& path) {
  // With nothing to stay out of, no identity is looked up, so a folder whose identity is unknown
  // is still entered.
  if (fences.empty()) return false;
  const std::optional<os::FileIdentity> identity = os::IdentityOf(path);
  // Not known, not entered: a nested install's part files are never guessed at.
  if (!identity) return true;
  return std::find(fences.begin(), fences.end(), *identity) != fences.end();
}

// The install folders of other slots, but the root's own.
Fences FencesFor(const os::InsideFolder& root, const std::vector<std::string>& other_installs) {
  Fences fences;
  const std::optional<os::FileIdentity> own = os::IdentityOf(root.path());
  for (const std::string& other : other_installs) {
    const std::optional<os::FileIdentity> identity = os::IdentityOf(other);
    // An install without an identity is skipped. When the root's own identity is unknown, each
    // known one is fenced; the walk still starts, since only sub-folders are tested.
    if (identity && identity != own) fences.push_back(*identity);
  }
  return fences;
}

void Walk(const os::InsideFolder& folder, const std::string& relative, const Fences& fences,
          const FolderVisit& visit, int depth) {
  // The visit comes before the folder is listed for descent, so sub-folders the visitor removes
  // are not entered. The root is depth 0: a folder at depth 64 is still visited, its sub-folders
  // are not.
  visit(folder, relative);
  if (depth >= kMaxDepth) return;
  for (const auto& [name, kind] : folder.Entries()) {
    if (kind != os::InsideFolder::Kind::kFolder) continue;
    // An IoError thrown by the visitor below also lands here: it ends that branch only, and the
    // siblings go on. One thrown for the root reaches the caller.
    try {
      const os::InsideFolder sub = folder.Sub(name);
      if (Fenced(fences, sub.path())) continue;
      Walk(sub, relative.empty() ? name : relative + "/" + name, fences, visit, depth + 1);
    } catch (const IoError&) {
      // Swapped for a link meanwhile, or not ours to open: left alone.
    }
  }
}

}  // namespace

namespace {

// The part files in `root` and every real folder below it, but another
// slot's. Returns how many went.
int RemovePartFiles(const os::InsideFolder& root, const std::vector<std::string>& other_installs) {
  int removed = 0;
  WalkInstallFolder(root, other_installs, [&](const os::InsideFolder& folder, const std::string&) {
    for (const auto& [name, kind] : folder.Entries()) {
      if (kind == os::InsideFolder::Kind::kFile && (IsPartName(name) || IsDeltaName(name)) &&
          folder.Remove(name)) {
        ++removed;
      }
    }
  });
  return removed;
}

}  // namespace

// A read error ends the loop just as the end of the file does, giving the bytes read so far.
std::string ReadOpenFile(std::FILE* file) {
  std::string bytes;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof(block), file)) > 0) bytes.append(block, got);
  return bytes;
}

std::optional<os::FileLock> LockInstallFolder(const std::string& install_directory) {
  // Opened outside the try, so a missing folder stays a plain IoError. LockRefused derives from
  // IoError, so a caller that tells them apart must catch it first.
  os::InsideFolder folder = os::InsideFolder::Open(install_directory, "", false);
  try {
    return os::FileLock::Take(std::move(folder), kLockName);
  } catch (const IoError& error) {
    throw LockRefused(error.what());
  }
}

void RecordAside(const std::string& install_directory, const std::string& relative) {
  const os::InsideFolder folder = os::InsideFolder::Open(install_directory, "", false);
  const FilePtr record(folder.OpenOrCreate(kAsideRecordName));
  const std::string line = relative + "\n";
  // The flush makes a failed write show here; CloseFile drops what fclose returns.
  if (std::fseek(record.get(), 0, SEEK_END) != 0 ||
      std::fwrite(line.data(), 1, line.size(), record.get()) != line.size() ||
      std::fflush(record.get()) != 0) {
    throw IoError("Cannot write " + folder.path() + kAsideRecordName);
  }
}

int RemoveStaleWorkingFiles(const std::string& install_directory,
                            const std::vector<std::string>& other_installs) {
  int removed = 0;
  std::optional<os::InsideFolder> root;
  try {
    root.emplace(os::InsideFolder::Open(install_directory, "", false));
  } catch (const IoError&) {
    return 0;  // no install folder yet: nothing of ours in it
  }
  if (root->KindOf(kAsideRecordName) == os::InsideFolder::Kind::kFile) {
    std::string kept;
    {
      // The record is closed at the end of this block, before it is removed or replaced below:
      // Windows can refuse that for an open file.
      const FilePtr record(root->OpenExisting(kAsideRecordName, "rb"));
      const std::string text = ReadOpenFile(record.get());
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts: in "a/x\ny" the first end is 3, then start
        // is 4, end becomes 5 and "y" is read.
        if (end == std::string::npos) end = text.size();
        const std::string relative = text.substr(start, end - start);
        start = end + 1;
        // "bin/x" gives the folder "bin" and the name "x"; a bare "x" gives "", the install folder
        // itself.
        const size_t cut = relative.rfind('/');
        const std::string name = cut == std::string::npos ? relative : relative.substr(cut + 1);
        const std::string folder = cut == std::string::npos ? "" : relative.substr(0, cut);
        // Only a name the updater gives an aside copy is ever removed.
        if (!IsAsideName(name)) continue;
        try {
          const os::InsideFolder at = os::InsideFolder::Open(install_directory, folder, false);
          const auto kind = at.KindOf(name);
          // Already gone: dropped from the record and not counted, which also settles a path
          // recorded twice.
          if (kind == os::InsideFolder::Kind::kMissing) continue;
          if (at.Remove(name)) {
            ++removed;
            continue;
          }
        } catch (const IoError&) {
          continue;  // the way is no longer ours
        }
        kept += relative + "\n";  // still running: for a later start
      }
    }
    // Each kept line ends in a newline, so a later RecordAside starts on a line of its own.
    if (kept.empty()) {
      root->Remove(kAsideRecordName);
    } else {
      const FilePtr record(root->CreateFresh(kAsideRecordName));
      std::fwrite(kept.data(), 1, kept.size(), record.get());
    }
  }
  return removed + RemovePartFiles(*root, other_installs);
}

void WalkInstallFolder(const os::InsideFolder& root, const std::vector<std::string>& other_installs,
                       const FolderVisit& visit) {
  Walk(root, "", FencesFor(root, other_installs), visit, 0);
}

// Lines come back as written, without the IsAsideName check the clean-up makes; repeated ones
// collapse in the set.
std::set<std::string> RecordedAsides(const os::InsideFolder& root) {
  std::set<std::string> recorded;
  if (root.KindOf(kAsideRecordName) != os::InsideFolder::Kind::kFile) return recorded;
  try {
    const FilePtr record(root.OpenExisting(kAsideRecordName, "rb"));
    const std::string text = ReadOpenFile(record.get());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      recorded.insert(text.substr(start, end - start));
      start = end + 1;
    }
  } catch (const IoError&) {
  }
  return recorded;
}

}  // namespace tide::updater
