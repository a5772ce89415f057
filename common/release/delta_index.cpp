/*
 * Turns a DeltaIndex into its signed or unsigned text and back, and builds the names and the
 * remote folder of the files it describes. Parsing cuts the text into lines, and ParseLine hands
 * the split fields to ParseContent or ParsePatch, which append to the index. A single failed check
 * discards the whole index, so callers never get a partial one. Signing and verifying both go
 * through SignedMessage over the text before the signature line, so that line has to be written
 * last.
 */
#include "common/release/delta_index.h"

#include <algorithm>
#include <charconv>

#include "common/release/path_mapping.h"

namespace tide {
namespace {

constexpr std::string_view kHeader = "tide-deltas 1";
// The trailing blank is part of the prefix: what follows it has to be the hex digits alone.
constexpr std::string_view kSignaturePrefix = "signature ";

// Thirteen digits are enough for kMaxDeltaSize, 1099511627776; the bound then refuses
// 1099511627777, which is just as long. "0" passes but "01" does not. `value` may already be
// overwritten when this returns false, so callers drop the record they were filling.
bool IsSize(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 13 || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0 &&
         value <= kMaxDeltaSize;
}

bool IsLowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first `count` blank-separated fields, and the rest of the line (which
// may hold blanks) when `rest` is given.
bool Split(std::string_view line, size_t count, std::vector<std::string_view>& fields,
           bool rest) {
  // The fields are views into `line`, so they last only as long as the text being parsed. "old D 1
  // 2 a b" with a count of 4 and `rest` gives five fields, the last being "a b".
  fields.clear();
  for (size_t i = 0; i < count; ++i) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
      // Running out of blanks is right only at the last field of a line without a rest; sooner, a
      // field or the path is missing.
      if (i + 1 != count || rest) return false;
      fields.push_back(line);
      return !line.empty();
    }
    // A blank at the start means an empty field, as two blanks in a row would leave.
    if (blank == 0) return false;
    fields.push_back(line.substr(0, blank));
    line.remove_prefix(blank + 1);
  }
  // All `count` fields were followed by a blank, so text remains that a line without a rest may
  // not have.
  if (!rest) return false;
  fields.push_back(line);
  return !line.empty() && std::none_of(line.begin(), line.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Needs the five fields that Split gives for a count of 4 with a rest. The record is appended only
// after its checks pass, and its strings are copies, so the index may outlive the text.
bool ParseContent(const std::vector<std::string_view>& f, bool current, DeltaIndex& index) {
  DeltaIndex::Content content;
  content.current = current;
  if (!IsListDigest(f[1]) || !IsSize(f[2], content.size) || !IsSize(f[3], content.copy_size)) {
    return false;
  }
  content.md5 = f[1];
  content.path = f[4];
  index.contents.push_back(std::move(content));
  return true;
}

// Needs exactly six fields, the keyword first; the old digest and size come before the new ones,
// as FormatDeltaIndex writes them.
bool ParsePatch(const std::vector<std::string_view>& f, DeltaIndex& index) {
  DeltaIndex::Patch patch;
  if (!IsListDigest(f[1]) || !IsListDigest(f[2]) || !IsSize(f[3], patch.old_size) ||
      !IsSize(f[4], patch.new_size) || !IsSize(f[5], patch.patch_size)) {
    return false;
  }
  patch.old_md5 = f[1];
  patch.new_md5 = f[2];
  index.patches.push_back(std::move(patch));
  return true;
}

bool ParseLine(std::string_view line, DeltaIndex& index) {
  std::vector<std::string_view> f;
  if (line.starts_with("copy ") || line.starts_with("old ")) {
    return Split(line, 4, f, true) && ParseContent(f, line[0] == 'c', index);
  }
  if (line.starts_with("patch ")) return Split(line, 6, f, false) && ParsePatch(f, index);
  // Accepted only while no digest is set, so a second "list" line falls through to the refusal
  // below.
  if (line.starts_with("list ") && index.list_sha256.empty()) {
    if (!Split(line, 2, f, false) || !IsLowerHex(f[1], 64)) return false;
    index.list_sha256 = f[1];
    return true;
  }
  return false;
}

// The signature is over the digest of the signed lines, as in a .sig:
// a fixed-size message for libgcrypt whatever the index's length.
std::string SignedMessage(std::string_view signed_part) {
  const Sha256Digest digest = Sha256Of(signed_part);
  return std::string(digest.begin(), digest.end());
}

}  // namespace

// Only upper case is taken, so a digest has one spelling and the Find methods can compare plain
// text.
bool IsListDigest(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// The pointer leads into `patches`: it is lost when that vector grows or the index goes away.
const DeltaIndex::Patch* DeltaIndex::FindPatch(std::string_view old_md5,
                                               std::string_view new_md5) const {
  for (const Patch& patch : patches) {
    if (patch.old_md5 == old_md5 && patch.new_md5 == new_md5) return &patch;
  }
  return nullptr;
}

// The parser accepts the same digest on several lines, under other paths or as both "copy" and
// "old"; the first in the index's order wins, whatever its `current`.
const DeltaIndex::Content* DeltaIndex::FindContent(std::string_view md5) const {
  for (const Content& content : contents) {
    if (content.md5 == md5) return &content;
  }
  return nullptr;
}

// Checks nothing itself: a digest, size or path out of form is written as it stands, and
// ParseDeltaIndex then refuses the text.
std::string FormatDeltaIndex(const DeltaIndex& index, const Ed25519Seed* seed) {
  std::string text = std::string(kHeader) + "\nlist " + index.list_sha256 + "\n";
  for (const DeltaIndex::Content& c : index.contents) {
    text += (c.current ? "copy " : "old ") + c.md5 + " " + std::to_string(c.size) + " " +
            std::to_string(c.copy_size) + " " + c.path + "\n";
  }
  for (const DeltaIndex::Patch& p : index.patches) {
    text += "patch " + p.old_md5 + " " + p.new_md5 + " " + std::to_string(p.old_size) + " " +
            std::to_string(p.new_size) + " " + std::to_string(p.patch_size) + "\n";
  }
  if (seed != nullptr) {
    // SignedMessage sees `text` before the signature is appended, ending in the last record's LF;
    // the parser takes the same range.
    text += std::string(kSignaturePrefix) + ToHex(Ed25519Sign(*seed, SignedMessage(text))) + "\n";
  }
  return text;
}

std::optional<DeltaIndex> ParseDeltaIndex(std::string_view text, const Ed25519PublicKey* key) {
  if (text.size() > kMaxDeltaIndexBytes) return std::nullopt;
  DeltaIndex index;
  size_t begin = 0;
  bool first = true;
  bool signature_seen = false;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) return std::nullopt;  // every line ends in LF
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (signature_seen) return std::nullopt;  // nothing after the signature
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
    } else if (line.starts_with(kSignaturePrefix)) {
      const auto signature =
          FromHex<64>(line.substr(std::string_view(kSignaturePrefix).size()));
      // With no key the signature need only be 64 bytes in hex. With one, the message is the raw
      // text up to this line, not the lines with their CR removed.
      if (!signature || (key != nullptr &&
                         !Ed25519Verify(*key, SignedMessage(text.substr(0, begin)), *signature))) {
        return std::nullopt;
      }
      signature_seen = true;
    } else if (!ParseLine(line, index)) {
      return std::nullopt;
    }
    begin = end + 1;
  }
  // `first` is still set only for an empty text. The "list" line may stand anywhere between header
  // and signature, so its presence can be checked only here.
  if (first || index.list_sha256.empty() || (key != nullptr && !signature_seen)) {
    return std::nullopt;
  }
  return index;
}

std::string RemoteDeltaFolder(std::string_view program_folder_name,
                              std::string_view remote_root, int ftp_U_or_W) {
  const std::string sep(1, kLocalSeparator);
  // Get_Uri maps a file's path, so "-" stands in as the file name, and only the directory of the
  // result is kept.
  return Get_Uri(sep + std::string(program_folder_name) + sep + kDeltaFolderName + sep + "-",
                 remote_root, ftp_U_or_W, kLocalSeparator)
      .directory;
}

std::string CopyFileName(std::string_view list_name, std::string_view md5) {
  return std::string(list_name) + "~" + std::string(md5) + ".zst";
}

// The old digest comes first, so the patches from A to B and from B to A have different names.
std::string PatchFileName(std::string_view list_name, std::string_view old_md5,
                          std::string_view new_md5) {
  return std::string(list_name) + "~" + std::string(old_md5) + "~" + std::string(new_md5) +
         ".zsp";
}

}  // namespace tide
