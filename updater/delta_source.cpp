#include "updater/delta_source.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "common/platform/fs.h"
#include "common/release/delta_codec.h"
#include "common/release/md5.h"
#include "common/release/path_mapping.h"
#include "common/release/working_names.h"
#include "updater/signed_release.h"

namespace tide::updater {
namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// The installed file, when it is the patch's base: exactly `size` bytes
// whose MD5 is `md5`. Read now, so that what is patched is what was
// checked.
std::string BaseContent(const os::InsideFolder& folder, const std::string& name, int64_t size,
                        const std::string& md5) {
  const FilePtr in(folder.OpenExisting(name, "rb"));
  std::string content(static_cast<size_t>(size) + 1, '\0');
  const size_t got = std::fread(content.data(), 1, content.size(), in.get());
  if (std::ferror(in.get())) throw IoError("cannot read " + folder.path() + name);
  if (got != static_cast<size_t>(size)) throw DeltaError("not the patch's base");
  content.resize(got);
  Md5 sum;
  sum.Update(content.data(), content.size());
  if (DigestToHex(sum.Final()) != md5) throw DeltaError("not the patch's base");
  return content;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(text::ToPath(path), ec);
}

const char* WayName(bool patch) { return patch ? "patch" : "copy"; }

}  // namespace

DeltaSource::DeltaSource(FtpClient& client, RunView& view, DeltaPlace place, FileSource& next)
    : client_(client), view_(view), place_(std::move(place)), next_(next) {}

DeltaSource::DeltaSource(FtpClient& client, RunView& view, const DeltaSource& fetched,
                         FileSource& next)
    : client_(client),
      view_(view),
      place_(fetched.place_),
      next_(next),
      index_fetched_(true),
      index_(fetched.index_) {}

void DeltaSource::Prepare(const ChangedFile& file) {
  if (WaysFor(file).empty()) next_.Prepare(file);
}

std::vector<std::string> DeltaSource::PatchBases(std::string_view md5) {
  std::vector<std::string> bases;
  if (const DeltaIndex* index = Index()) {
    for (const DeltaIndex::Patch& patch : index->patches) {
      if (patch.new_md5 == md5) bases.push_back(patch.old_md5);
    }
  }
  return bases;
}

std::vector<DeltaSource::Choice> DeltaSource::WaysFor(const ChangedFile& file) {
  std::vector<Choice> ways;
  const DeltaIndex* index = Index();
  if (index == nullptr) return ways;
  const DeltaIndex::Patch* patch = index->FindPatch(file.installed_md5, file.md5);
  // The base is held in memory: only as large as a patch may span.
  if (patch != nullptr && patch->old_size + patch->new_size <= kMaxPatchSpan) {
    ways.push_back({Way::kPatch,
                    place_.remote_folder +
                        PatchFileName(place_.list_name, patch->old_md5, patch->new_md5),
                    patch->patch_size, patch->new_size, patch->old_size});
  }
  const DeltaIndex::Content* copy = index->FindContent(file.md5);
  // A copy no smaller than the file saves nothing.
  if (copy != nullptr && copy->copy_size < copy->size) {
    ways.push_back({Way::kCopy, place_.remote_folder + CopyFileName(place_.list_name, copy->md5),
                    copy->copy_size, copy->size, 0});
  }
  return ways;
}

Brought DeltaSource::Bring(const ChangedFile& file, PartFileInstaller& installer) {
  try {
    const std::vector<Choice> ways = WaysFor(file);
    // The file's own size bounds what any way may make of it.
    const int64_t file_size = ways.empty() ? -1 : client_.Size(file.remote_name);
    for (const Choice& way : ways) {
      if (file_size < 0 || way.new_size != file_size) break;
      if (TryWay(way, file, installer)) {
        view_.Log(file.display_name + "\t更新 " + file.position);
        return {true, file_size, WayName(way.way == Way::kPatch), way.size};
      }
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    // The index or a SIZE failed: the file itself may still come.
  }
  return next_.Bring(file, installer);
}

std::optional<DeltaSource::Planned> DeltaSource::Plan(const ChangedFile& file,
                                                      int64_t file_size) {
  for (const Choice& way : WaysFor(file)) {
    if (file_size < 0 || way.new_size != file_size) break;
    if (client_.Size(way.remote) == way.size) {
      return Planned{WayName(way.way == Way::kPatch), way.size};
    }
  }
  return std::nullopt;
}

// The index, fetched at the first changed file of the pass; null when the
// server has none, or none this slot may take (too long, malformed, for
// another AuditList, or unsigned by a signed slot's key).
const DeltaIndex* DeltaSource::Index() {
  if (index_fetched_) return index_ ? &*index_ : nullptr;
  index_fetched_ = true;
  const std::string remote = place_.remote_folder + place_.list_name;
  const int64_t size = client_.Size(remote);
  if (size < 0 || size > static_cast<int64_t>(kMaxDeltaIndexBytes)) return nullptr;
  const std::string local =
      text::FromPath(text::ToPath(place_.published_list).parent_path() / kIndexWorkingName);
  FileBytes bytes;
  try {
    os::CreateFreshFile(local);
    view_.TransferFile(place_.list_name);
    client_.Download(remote, local, /*overwrite=*/true, /*resume=*/false, size,
                     kReleaseTextWithin);
    bytes = ReadFileBytes(text::ToPath(local), kMaxDeltaIndexBytes + 1);
  } catch (...) {
    RemoveQuietly(local);
    throw;
  }
  RemoveQuietly(local);
  if (bytes.status != FileReadStatus::kRead) return nullptr;
  index_ = ParseDeltaIndex(bytes.bytes, place_.key ? &*place_.key : nullptr);
  if (index_ &&
      index_->list_sha256 != ToHex(Sha256OfFile(text::ToPath(place_.published_list)))) {
    index_.reset();
  }
  return index_ ? &*index_ : nullptr;
}

// One way: the patch or copy fetched beside the file, the part file made
// of it, checked as a download is, and handed to the installer. False,
// with both working files removed, when anything on the way fails.
bool DeltaSource::TryWay(const Choice& way, const ChangedFile& file,
                         PartFileInstaller& installer) {
  const std::string blob = DeltaNameFor(file.file_name);
  std::optional<os::InsideFolder> folder;
  auto clean_up = [&] {
    if (folder) folder->Remove(blob);
    RemovePartFile(place_.install_directory, file);
  };
  try {
    folder.emplace(os::InsideFolder::Open(place_.install_directory, file.folder, true));
    if (!FetchBlob(file, way.remote, way.size, *folder)) {
      clean_up();
      return false;
    }
    Make(way, file, *folder);
    folder->Remove(blob);
    const FilePtr done(folder->OpenExisting(file.part_name, "rb"));
    if (!FileMatches(done.get(), folder->path() + file.part_name, file)) {
      clean_up();
      return false;
    }
    installer.Install(file, *folder, done.get());
    return true;
  } catch (const Interrupted&) {
    clean_up();
    throw;
  } catch (const std::exception&) {
    try {
      clean_up();
    } catch (const std::exception&) {
    }
    return false;
  }
}

// The patch or copy into its working file: the server must announce the
// index's size, and the transfer never grows past it; a broken transfer
// goes on where the file ends, up to the slot's tries.
bool DeltaSource::FetchBlob(const ChangedFile& file, const std::string& remote, int64_t size,
                            const os::InsideFolder& folder) {
  if (client_.Size(remote) != size) return false;
  const std::string name = DeltaNameFor(file.file_name);
  bool resume = false;
  for (int attempt = 0; attempt < place_.try_count; ++attempt) {
    if (place_.env != nullptr) {
      view_.SetGauge(0);
      place_.env->Sleep(place_.pause_ms);
    }
    try {
      const FilePtr out(resume ? folder.OpenExisting(name, "ab") : folder.CreateFresh(name));
      view_.TransferFile(file.display_name);
      client_.Download(remote, out.get(), folder.path() + name, resume, size);
      return true;
    } catch (const Interrupted&) {
      throw;
    } catch (const IoError&) {
      resume = false;
    } catch (const std::exception&) {
      resume = true;
    }
  }
  return false;
}

// The part file made from the fetched patch or copy: exactly `new_size`
// bytes, and a patch only ever applied to its base.
void DeltaSource::Make(const Choice& way, const ChangedFile& file,
                       const os::InsideFolder& folder) {
  const FilePtr in(folder.OpenExisting(DeltaNameFor(file.file_name), "rb"));
  FilePtr out(folder.CreateFresh(file.part_name));
  if (way.way == Way::kPatch) {
    const std::string base =
        BaseContent(folder, file.file_name, way.old_size, file.installed_md5);
    DefaultPatchFormat().Apply(base, in.get(), way.new_size, out.get());
  } else {
    ExpandCopy(in.get(), way.new_size, out.get());
  }
  if (std::fflush(out.get()) != 0) throw IoError("cannot write " + folder.path() + file.part_name);
  if (file.staged) os::StartWriteBack(out.get());
}

}  // namespace tide::updater
