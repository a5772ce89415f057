#include "publisher/delta_upload.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"
#include "common/net/ftp_client.h"
#include "common/platform/fresh_temp_dir.h"
#include "common/platform/fs.h"
#include "common/release/audit_list.h"
#include "common/release/delta_codec.h"
#include "common/release/md5.h"
#include "common/release/path_mapping.h"

namespace tide::publisher {
namespace {

constexpr char kWorkPrefix[] = "tide-deltas-";

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// A line's path below the program folder, "/" between its names.
std::string IndexPath(const std::string& path_field, const DeltaRelease& release) {
  std::string display =
      DisplayName(path_field, release.source_folder, release.program_folder_name,
                  kLocalSeparator);
  const size_t head = release.program_folder_name.size() + 2;  // separator, name, separator
  display = display.size() > head ? display.substr(head) : std::string();
  std::replace(display.begin(), display.end(), kLocalSeparator, '/');
  return display;
}

std::string Md5Of(const std::string& bytes) {
  Md5 sum;
  sum.Update(bytes.data(), bytes.size());
  return DigestToHex(sum.Final());
}

// Every name in the delta folder an index stands for.
std::set<std::string> NamesOf(const DeltaIndex& index, const std::string& list_name) {
  std::set<std::string> names;
  for (const DeltaIndex::Content& c : index.contents) names.insert(CopyFileName(list_name, c.md5));
  for (const DeltaIndex::Patch& p : index.patches) {
    names.insert(PatchFileName(list_name, p.old_md5, p.new_md5));
  }
  return names;
}

// How a front end names a file of the delta folder, as the log names the
// program's files: "/Prog/.tide~d/NAME".
std::string Shown(const DeltaRelease& release, const std::string& name) {
  const std::string sep(1, kLocalSeparator);
  return sep + release.program_folder_name + sep + kDeltaFolderName + sep + name;
}

}  // namespace

DeltaUpload::DeltaUpload(FtpClient& client, RunView& view, FileDelivery& delivery,
                         DeltaRelease release, const std::string& remote_root)
    : client_(client),
      view_(view),
      delivery_(delivery),
      release_(std::move(release)),
      remote_folder_(RemoteDeltaFolder(release_.program_folder_name, remote_root,
                                       release_.ftp_U_or_W)) {}

DeltaCounts DeltaUpload::Upload() {
  FreshTempDir::RemoveLeftOver(kWorkPrefix);
  const FreshTempDir work(kWorkPrefix);
  work_ = work.path();
  try {
    client_.Mkd(remote_folder_);
  } catch (const FtpError&) {
    // It is there already, or STOR says why not.
  }
  previous_ = FetchIndex();
  next_.emplace();
  next_->list_sha256 = ToHex(Sha256OfFile(release_.list_file));
  for (const std::string& line : LoadListLines(release_.list_file)) {
    ThrowIfInterrupted();
    TakeFile(line, *next_);
  }
  Send(FormatDeltaIndex(*next_, release_.seed), release_.list_name);
  return counts_;
}

void DeltaUpload::Prune() {
  if (!previous_ || !next_) return;
  const std::set<std::string> kept = NamesOf(*next_, release_.list_name);
  for (const std::string& name : NamesOf(*previous_, release_.list_name)) {
    if (kept.contains(name)) continue;
    try {
      client_.Delete(remote_folder_ + name);
    } catch (const FtpError&) {
      // Left for the next publish: the new index does not name it.
    }
  }
}

// The index the server holds for this AuditList; nothing when there is
// none, or none this publisher wrote (for a signed release: signed by its
// key). A content it names is checked again when it is fetched.
std::optional<DeltaIndex> DeltaUpload::FetchIndex() {
  const std::string remote = remote_folder_ + release_.list_name;
  const int64_t size = client_.Size(remote);
  if (size < 0 || size > static_cast<int64_t>(kMaxDeltaIndexBytes)) return std::nullopt;
  const std::filesystem::path local = work_ / "previous-index";
  view_.TransferFile(Shown(release_, release_.list_name));
  client_.Download(remote, text::FromPath(local), /*overwrite=*/true, /*resume=*/false, size);
  const FileBytes bytes = ReadFileBytes(local, kMaxDeltaIndexBytes + 1);
  if (bytes.status != FileReadStatus::kRead) return std::nullopt;
  std::optional<Ed25519PublicKey> key;
  if (release_.seed != nullptr) key = Ed25519PublicKeyOf(*release_.seed);
  return ParseDeltaIndex(bytes.bytes, key ? &*key : nullptr);
}

// A file of the release as the AuditList names it: its content read once,
// when a copy or patch is to be made, and checked against its line.
struct DeltaUpload::FileAtHand {
  std::string path_field;
  std::string md5;
  std::string path;  // as the index names it
  std::optional<std::string> content;

  const std::string& Content() {
    if (content) return *content;
    content = ReadWholeFile(text::ToPath(path_field));
    if (Md5Of(*content) != md5) throw IoError(path_field + " changed while it was published");
    return *content;
  }
};

// One AuditLine's file: its compressed copy and a patch from each earlier
// content of its path. What the previous index has is kept, not made again;
// an unchanged file gets no new patches.
void DeltaUpload::TakeFile(const std::string& line, DeltaIndex& index) {
  const AuditLineFields fields = SplitAuditLine(line);
  FileAtHand file{std::string(fields.path), std::string(fields.digest), "", std::nullopt};
  if (!IsListDigest(file.md5) ||
      !IsAcceptedLocalDestination(file.path_field, release_.source_folder)) {
    return;
  }
  file.path = IndexPath(file.path_field, release_);
  const DeltaIndex::Content copy = CopyOf(file, index);
  index.contents.push_back(copy);
  const bool unchanged =
      previous_ && std::any_of(previous_->contents.begin(), previous_->contents.end(),
                               [&](const DeltaIndex::Content& c) {
                                 return c.current && c.path == file.path && c.md5 == file.md5;
                               });
  for (const DeltaIndex::Content& old : HistoryOf(file.path, file.md5)) {
    const DeltaIndex::Patch* made = previous_ ? previous_->FindPatch(old.md5, file.md5) : nullptr;
    if (made == nullptr) made = index.FindPatch(old.md5, file.md5);
    if (made != nullptr || unchanged) {
      index.contents.push_back(old);
      if (made != nullptr) index.patches.push_back(*made);
      continue;
    }
    AddPatch(file, old, copy, index);
  }
}

// The compressed copy of `file`'s content: the one an index already names,
// else made and uploaded.
DeltaIndex::Content DeltaUpload::CopyOf(FileAtHand& file, const DeltaIndex& index) {
  const DeltaIndex::Content* had = index.FindContent(file.md5);
  if (had == nullptr && previous_) had = previous_->FindContent(file.md5);
  DeltaIndex::Content copy{file.md5, 0, 0, file.path, true};
  if (had != nullptr) {
    copy.size = had->size;
    copy.copy_size = had->copy_size;
    return copy;
  }
  const std::string packed = CompressCopy(file.Content());
  copy.size = static_cast<int64_t>(file.Content().size());
  copy.copy_size = static_cast<int64_t>(packed.size());
  Send(packed, CopyFileName(release_.list_name, file.md5));
  ++counts_.copies;
  return copy;
}

// A patch from the earlier content `old` to `file`, made from old's copy
// on the server and uploaded when it is smaller than the new copy. `old`
// stays in the index as long as its copy can be read.
void DeltaUpload::AddPatch(FileAtHand& file, const DeltaIndex::Content& old,
                           const DeltaIndex::Content& copy, DeltaIndex& index) {
  if (old.size + copy.size > kMaxPatchSpan) return;
  const std::optional<std::string> base = FetchContent(old);
  if (!base) return;  // its copy is gone or damaged: no longer a base
  index.contents.push_back(old);
  const std::string patch = DefaultPatchFormat().Make(*base, file.Content());
  if (static_cast<int64_t>(patch.size()) >= copy.copy_size) return;
  Send(patch, PatchFileName(release_.list_name, old.md5, file.md5));
  index.patches.push_back(
      {old.md5, file.md5, old.size, copy.size, static_cast<int64_t>(patch.size())});
  ++counts_.patches;
}

// The earlier contents of `path` the previous index names (its content
// then first), newest first, without `md5`, at most kDeltaHistory.
std::vector<DeltaIndex::Content> DeltaUpload::HistoryOf(const std::string& path,
                                                        const std::string& md5) const {
  std::vector<DeltaIndex::Content> history;
  if (!previous_) return history;
  for (const bool current : {true, false}) {
    for (const DeltaIndex::Content& c : previous_->contents) {
      if (c.path != path || c.current != current || c.md5 == md5) continue;
      if (std::any_of(history.begin(), history.end(),
                      [&](const DeltaIndex::Content& h) { return h.md5 == c.md5; })) {
        continue;
      }
      if (history.size() == kDeltaHistory) return history;
      history.push_back(c);
      history.back().current = false;
    }
  }
  return history;
}

// An earlier content, from its compressed copy on the server: exactly its
// size and digest, or nothing.
std::optional<std::string> DeltaUpload::FetchContent(const DeltaIndex::Content& content) {
  const std::string remote = remote_folder_ + CopyFileName(release_.list_name, content.md5);
  try {
    if (client_.Size(remote) != content.copy_size) return std::nullopt;
    const std::filesystem::path packed = work_ / "old.zst";
    const std::filesystem::path plain = work_ / "old";
    view_.TransferFile(Shown(release_, CopyFileName(release_.list_name, content.md5)));
    client_.Download(remote, text::FromPath(packed), true, false, content.copy_size);
    const os::InsideFolder folder =
        os::InsideFolder::Open(text::FromPath(work_) + kLocalSeparator, "", false);
    {
      const FilePtr in(folder.OpenExisting("old.zst", "rb"));
      const FilePtr out(folder.CreateFresh("old"));
      ExpandCopy(in.get(), content.size, out.get());
      if (std::fflush(out.get()) != 0) throw IoError("cannot write " + text::FromPath(plain));
    }
    std::string bytes = ReadWholeFile(plain);
    if (Md5Of(bytes) != content.md5) return std::nullopt;
    return bytes;
  } catch (const DeltaError&) {
    return std::nullopt;
  } catch (const FtpError&) {
    // A refused RETR keeps the connection; a broken one fails the next
    // command, which says so.
    return std::nullopt;
  }
}

// `bytes` stored as `name` in the delta folder, with the release's tries.
void DeltaUpload::Send(const std::string& bytes, const std::string& name) {
  const std::filesystem::path local = work_ / "send";
  {
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw IoError("cannot write " + text::FromPath(local));
  }
  for (int attempt = 1;; ++attempt) {
    try {
      view_.TransferFile(Shown(release_, name));
      delivery_.Deliver(client_, text::FromPath(local), {remote_folder_, name});
      counts_.bytes += static_cast<int64_t>(bytes.size());
      return;
    } catch (const Error&) {
      if (attempt >= release_.tries) throw;
    }
  }
}

}  // namespace tide::publisher
