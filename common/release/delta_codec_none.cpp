// A build without zstd: no patch or copy can be read or made, and every
// file travels whole.
#include "common/release/delta_codec.h"

namespace tide {
namespace {

constexpr char kNoCodec[] = "this build has no patch codec";

class NoPatch final : public PatchFormat {
 public:
  std::string Make(std::string_view, std::string_view) const override {
    throw DeltaError(kNoCodec);
  }
  void Apply(std::string_view, std::FILE*, int64_t, std::FILE*) const override {
    throw DeltaError(kNoCodec);
  }
};

}  // namespace

bool DeltaCodecAvailable() { return false; }

const PatchFormat& DefaultPatchFormat() {
  static const NoPatch format;
  return format;
}

std::string CompressCopy(std::string_view) { throw DeltaError(kNoCodec); }

void ExpandCopy(std::FILE*, int64_t, std::FILE*) { throw DeltaError(kNoCodec); }

}  // namespace tide
