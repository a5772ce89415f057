// The bytes of patches and compressed copies. A patch turns one exact old
// content into one exact new content; a compressed copy holds a content on
// its own. Both are zstd frames: a patch is the new content compressed with
// the old one as its prefix (long-distance matching, a window that reaches
// over both), a copy the content alone. The patch format stands behind
// PatchFormat so that another diff could take its place.
//
// Memory, bounded by the sizes the caller vouches for: applying a patch
// holds the old content (the caller's) and the decoder's window of at most
// old size + new size (zstd keeps no more than the frame's content in it)
// plus about 1 MiB; expanding a copy holds its window of at most 8 MiB plus
// about 1 MiB. A frame that asks for a larger window is refused, not
// obeyed. Any function may be called from any thread.
#ifndef TIDE_COMMON_RELEASE_DELTA_CODEC_H_
#define TIDE_COMMON_RELEASE_DELTA_CODEC_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/base/errors.h"

namespace tide {

// A patch or copy that cannot give what it claims: damaged, truncated, too
// large, or for a window over the bound.
class DeltaError : public Error {
 public:
  using Error::Error;
};

// The largest old + new content a patch is made for (and applied with): 1 GiB.
// A larger file travels as its compressed copy.
inline constexpr int64_t kMaxPatchSpan = int64_t{1} << 30;
// The window a compressed copy is made with, and the most its reader takes.
inline constexpr int kCopyWindowLog = 23;

class PatchFormat {
 public:
  virtual ~PatchFormat() = default;
  // The patch that turns `old_content` into `new_content`. Throws DeltaError
  // when it cannot be made (old + new over kMaxPatchSpan).
  virtual std::string Make(std::string_view old_content, std::string_view new_content) const = 0;
  // Writes to `out` what the patch read from `patch` (to its end) makes of
  // `old_content`: exactly `new_size` bytes, never one more. Throws
  // DeltaError when the patch is damaged, asks for more memory than
  // old + new allows, or makes other than `new_size` bytes; IoError when a
  // file cannot be read or written.
  virtual void Apply(std::string_view old_content, std::FILE* patch, int64_t new_size,
                     std::FILE* out) const = 0;
};

// The patch format publishers write and updaters read (zstd, the old
// content as the prefix).
const PatchFormat& DefaultPatchFormat();

// `content` as a compressed copy, at zstd level 19.
std::string CompressCopy(std::string_view content);
// Writes what the copy read from `copy` (to its end) holds to `out`: exactly
// `size` bytes, never one more. Throws as PatchFormat::Apply does.
void ExpandCopy(std::FILE* copy, int64_t size, std::FILE* out);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_DELTA_CODEC_H_
