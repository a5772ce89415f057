// The index of a release's patches and compressed copies. A publisher that
// makes them puts, in the folder kDeltaFolderName inside the program folder,
// one index per AuditList (named as the AuditList) and the files it names;
// the AuditList and the rest of the tree stay as they were, so an updater
// that knows nothing of them sees nothing new.
//
// The format, version 1 (ASCII but for the paths, which are UTF-8; every
// line ends in LF; a reader also takes CR LF; fields are separated by one
// blank, the path last):
//
//   tide-deltas 1
//   list <64 hex digits: SHA-256 of the AuditList this index is for>
//   copy <MD5> <size> <copy size> <path>   a path's content in this release
//   old <MD5> <size> <copy size> <path>    a content the path had before
//   patch <old MD5> <new MD5> <old size> <new size> <patch size>
//   signature <128 hex digits>             (a signed release only)
//
// MD5s are the AuditList's digests (32 upper-case hex digits); sizes are
// decimal byte counts. Every content ("copy" or "old") has its compressed
// copy in the folder, CopyFileName; every patch, PatchFileName. The names
// are made from the digests, never read from the index. "old" contents are
// the publisher's: it makes the next release's patches from them. A path is
// the line's path below the program folder, "/" between its names.
// The signature (Ed25519, the release's key) is over the SHA-256 of every
// line before it, each with its LF, as in a .sig; the "list" line binds the
// index to the AuditList that the .sig covers.
#ifndef TIDE_COMMON_RELEASE_DELTA_INDEX_H_
#define TIDE_COMMON_RELEASE_DELTA_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/crypto.h"

namespace tide {

inline constexpr char kDeltaFolderName[] = ".tide~d";
// An index is refused unread beyond this size.
inline constexpr size_t kMaxDeltaIndexBytes = size_t{16} << 20;
// No size in an index may be larger (1 TiB).
inline constexpr int64_t kMaxDeltaSize = int64_t{1} << 40;

struct DeltaIndex {
  struct Content {
    std::string md5;
    int64_t size = 0;
    int64_t copy_size = 0;
    std::string path;
    bool current = true;  // "copy"; false for "old"
  };
  struct Patch {
    std::string old_md5;
    std::string new_md5;
    int64_t old_size = 0;
    int64_t new_size = 0;
    int64_t patch_size = 0;
  };
  std::string list_sha256;  // lower-case hex
  std::vector<Content> contents;
  std::vector<Patch> patches;

  // The first patch from `old_md5` to `new_md5`; null when there is none.
  const Patch* FindPatch(std::string_view old_md5, std::string_view new_md5) const;
  // The first content with digest `md5`; null when there is none.
  const Content* FindContent(std::string_view md5) const;
};

// The index's text; signed with `seed` when it is given.
std::string FormatDeltaIndex(const DeltaIndex& index, const Ed25519Seed* seed);

// The index the text holds, or nothing when it is not one: longer than
// kMaxDeltaIndexBytes, another version, a line of another form, a digest or
// size out of its form or over kMaxDeltaSize, a path with a control
// character. With `key` it must also be signed by that key.
std::optional<DeltaIndex> ParseDeltaIndex(std::string_view text,
                                          const Ed25519PublicKey* key);

// The compressed copy of content `md5`, and the patch from `old_md5` to
// `new_md5`, of the AuditList `list_name`, in the delta folder.
std::string CopyFileName(std::string_view list_name, std::string_view md5);
std::string PatchFileName(std::string_view list_name, std::string_view old_md5,
                          std::string_view new_md5);

// The delta folder's full remote path (ending in the server's separator)
// for the program folder `program_folder_name` below `remote_root`, laid
// out as Get_Uri lays out the program's own folders.
std::string RemoteDeltaFolder(std::string_view program_folder_name,
                              std::string_view remote_root, int ftp_U_or_W);

// Whether `text` is an AuditList digest: 32 upper-case hex digits.
bool IsListDigest(std::string_view text);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_DELTA_INDEX_H_
