// The parts of fs.h that are the same on every platform.
#include "common/platform/fs.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "common/base/errors.h"

namespace tide::os {
namespace {

// Built on first use inside the function, so it exists before any caller can reach it.
std::function<bool(FileOperation)>& Faults() {
  static std::function<bool(FileOperation)> fails;
  return fails;
}
// Asked before every operation: a run without a test's faults pays one load.
std::atomic<bool> faults_set{false};

}  // namespace

void SetFileFaults(std::function<bool(FileOperation)> fails) {
  // Lowered before the function is exchanged and raised again only for a callable one: an empty
  // std::function would throw std::bad_function_call when asked. Passing an empty `fails`
  // therefore switches the faults off.
  faults_set.store(false);
  Faults() = std::move(fails);
  faults_set.store(static_cast<bool>(Faults()));
}

bool FileOperationFails(FileOperation operation) {
  return faults_set.load(std::memory_order_relaxed) && Faults()(operation);
}

InsideFolder::InsideFolder(InsideFolder&& other) noexcept
    : path_(std::move(other.path_)), handles_(other.handles_) {
  // The null pointer tells the destructor that the handle now belongs elsewhere; otherwise it
  // would be released twice.
  other.handles_ = nullptr;
}

InsideFolder& InsideFolder::operator=(InsideFolder&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(handles_, other.handles_);
  return *this;
}

void InsideFolder::SyncFile(const std::string& name) const {
  // Append mode leaves the content untouched while giving a writable stream to sync; a missing
  // file throws instead of being made.
  std::FILE* file = OpenExisting(name, "ab");
  try {
    SyncToDisk(file, path_ + name);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
}

FileLock::FileLock(InsideFolder folder, std::string name, std::FILE* file)
    : folder_(std::move(folder)), name_(std::move(name)), file_(file) {}

void FileLock::ClearName(const InsideFolder& folder, const std::string& name) {
  const InsideFolder::Kind kind = folder.KindOf(name);
  if (kind == InsideFolder::Kind::kMissing || kind == InsideFolder::Kind::kFile) return;
  // A folder goes only when it is empty, so a filled one ends in the IoError below with its
  // content intact.
  const bool cleared = kind == InsideFolder::Kind::kFolder ? folder.RemoveEmptyFolder(name)
                                                           : folder.Remove(name);
  // Gone meanwhile is as good as cleared; anything else left there is not.
  if (!cleared && folder.KindOf(name) != InsideFolder::Kind::kMissing &&
      folder.KindOf(name) != InsideFolder::Kind::kFile) {
    throw IoError("Cannot lock " + folder.path() + name +
                  ": something that is not a file stands at its name and cannot be removed");
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), file_(other.file_) {
  other.file_ = nullptr;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  std::swap(folder_, other.folder_);
  std::swap(name_, other.name_);
  // The lock held here before stays held until `other` is destroyed.
  std::swap(file_, other.file_);
  return *this;
}

}  // namespace tide::os
