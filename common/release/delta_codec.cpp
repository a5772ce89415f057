#include <zstd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/release/delta_codec.h"

namespace tide {
namespace {

constexpr int kLevel = 19;
constexpr size_t kBlock = size_t{1} << 17;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, FreeCCtx>;
using DCtx = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

void Check(size_t code, const char* what) {
  if (ZSTD_isError(code)) throw DeltaError(std::string(what) + ": " + ZSTD_getErrorName(code));
}

// The smallest window log whose window holds `span` bytes.
int WindowLogFor(int64_t span) {
  int log = 10;  // the smallest window zstd has
  while (log < 31 && (int64_t{1} << log) < span) ++log;
  return log;
}

std::string Compress(ZSTD_CCtx* cctx, std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t size = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  Check(size, "cannot compress");
  out.resize(size);
  return out;
}

// One step of the decoder over `input` (empty: what it still holds back),
// its output written to `out`; `written` counts it and may never pass
// `size`. Sets `left` to the decoder's hint (0 at the frame's end) and
// returns the bytes it wrote.
size_t DecodeStep(ZSTD_DCtx* dctx, ZSTD_inBuffer& input, std::vector<char>& block, int64_t size,
                  int64_t& written, size_t& left, std::FILE* out) {
  ZSTD_outBuffer output{block.data(), block.size(), 0};
  left = ZSTD_decompressStream(dctx, &output, &input);
  Check(left, "damaged");
  written += static_cast<int64_t>(output.pos);
  if (written > size) throw DeltaError("makes more than announced");
  if (output.pos > 0 && std::fwrite(block.data(), 1, output.pos, out) != output.pos) {
    throw IoError("cannot write");
  }
  return output.pos;
}

// Reads one frame from `in` to its end and writes exactly `size` bytes of
// its content to `out`. The frame must announce that size, and the decoder
// refuses a window over 1 << `window_log_max`: so its buffer is bounded by
// the smaller of the two before a byte is decoded. Nothing may follow it.
void Expand(ZSTD_DCtx* dctx, std::FILE* in, int64_t size, int window_log_max, std::FILE* out) {
  Check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_max), "bad window");
  std::vector<char> in_block(kBlock);
  std::vector<char> out_block(kBlock);
  // A frame header is at most 18 bytes.
  size_t have = std::fread(in_block.data(), 1, 18, in);
  if (std::ferror(in)) throw IoError("cannot read a patch or copy");
  if (ZSTD_getFrameContentSize(in_block.data(), have) != static_cast<unsigned long long>(size)) {
    throw DeltaError("not a frame of the announced size");
  }
  int64_t written = 0;
  size_t left = 1;
  while (have > 0) {
    ZSTD_inBuffer input{in_block.data(), have, 0};
    while (input.pos < input.size) {
      if (left == 0) throw DeltaError("bytes after the frame");
      DecodeStep(dctx, input, out_block, size, written, left, out);
    }
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (left != 0 && DecodeStep(dctx, none, out_block, size, written, left, out) > 0) {
    }
    have = std::fread(in_block.data(), 1, in_block.size(), in);
    if (std::ferror(in)) throw IoError("cannot read a patch or copy");
  }
  if (left != 0) throw DeltaError("cut short");
  if (written != size) throw DeltaError("makes other than announced");
}

class ZstdPatch final : public PatchFormat {
 public:
  std::string Make(std::string_view old_content, std::string_view new_content) const override {
    const int64_t span = static_cast<int64_t>(old_content.size() + new_content.size());
    if (span > kMaxPatchSpan) throw DeltaError("too large for a patch");
    CCtx cctx(ZSTD_createCCtx());
    if (!cctx) throw DeltaError("out of memory");
    Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel), "level");
    Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, WindowLogFor(span)), "window");
    Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1), "ldm");
    Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1), "size flag");
  Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "checksum");
    Check(ZSTD_CCtx_refPrefix(cctx.get(), old_content.data(), old_content.size()), "prefix");
    return Compress(cctx.get(), new_content);
  }

  void Apply(std::string_view old_content, std::FILE* patch, int64_t new_size,
             std::FILE* out) const override {
    const int64_t span = static_cast<int64_t>(old_content.size()) + new_size;
    if (new_size < 0 || span > kMaxPatchSpan) throw DeltaError("too large for a patch");
    DCtx dctx(ZSTD_createDCtx());
    if (!dctx) throw DeltaError("out of memory");
    Check(ZSTD_DCtx_refPrefix(dctx.get(), old_content.data(), old_content.size()), "prefix");
    Expand(dctx.get(), patch, new_size, WindowLogFor(span), out);
  }
};

}  // namespace

const PatchFormat& DefaultPatchFormat() {
  static const ZstdPatch format;
  return format;
}

std::string CompressCopy(std::string_view content) {
  CCtx cctx(ZSTD_createCCtx());
  if (!cctx) throw DeltaError("out of memory");
  Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel), "level");
  Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kCopyWindowLog), "window");
  Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1), "size flag");
  Check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "checksum");
  return Compress(cctx.get(), content);
}

void ExpandCopy(std::FILE* copy, int64_t size, std::FILE* out) {
  if (size < 0) throw DeltaError("bad size");
  DCtx dctx(ZSTD_createDCtx());
  if (!dctx) throw DeltaError("out of memory");
  Expand(dctx.get(), copy, size, kCopyWindowLog, out);
}

}  // namespace tide
