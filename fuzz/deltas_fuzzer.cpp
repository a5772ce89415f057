// Fuzz target: what a hostile server can hand the updater's patch ways.
// Byte 0 picks the reader: an index (parsed unsigned and with a key), a
// patch applied to a fixed old content, or a compressed copy; bytes 1-3
// are the size the index would announce (little-endian, up to 16 MiB).
// Nothing may abort or throw anything but DeltaError and IoError, an index
// that parses must read back the same from its own text, and no patch or
// copy may ever make more than the announced bytes, nor report success
// with fewer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/crypto.h"
#include "common/release/delta_codec.h"
#include "common/release/delta_index.h"
#include "fuzz/fuzz_check.h"

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

const tide::Ed25519PublicKey& Key() {
  static const tide::Ed25519PublicKey key = tide::Ed25519PublicKeyOf(*tide::FromHex<32>(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  return key;
}

const std::string& OldContent() {
  static const std::string old = [] {
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes += "old line " + std::to_string(i) + "\n";
    return bytes;
  }();
  return old;
}

void CheckIndex(std::string_view text) {
  const auto index = tide::ParseDeltaIndex(text, nullptr);
  if (!index) {
    TIDE_FUZZ_CHECK(!tide::ParseDeltaIndex(text, &Key()));
    return;
  }
  const auto again = tide::ParseDeltaIndex(tide::FormatDeltaIndex(*index, nullptr), nullptr);
  TIDE_FUZZ_CHECK(again && again->contents.size() == index->contents.size() &&
                  again->patches.size() == index->patches.size() &&
                  again->list_sha256 == index->list_sha256);
}

void CheckExpand(bool patch, std::string_view bytes, int64_t size) {
  FilePtr in(fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"));
  if (bytes.empty()) in.reset(std::fopen("/dev/null", "rb"));
  // Memory, not /dev/null, whose position stays 0 whatever is written.
  char* buffer = nullptr;
  size_t length = 0;
  FilePtr out(open_memstream(&buffer, &length));
  TIDE_FUZZ_CHECK(in && out);
  bool made = false;
  try {
    if (patch) {
      tide::DefaultPatchFormat().Apply(OldContent(), in.get(), size, out.get());
    } else {
      tide::ExpandCopy(in.get(), size, out.get());
    }
    made = true;
  } catch (const tide::DeltaError&) {
  } catch (const tide::IoError&) {
  }
  out.reset();
  std::free(buffer);
  const int64_t written = static_cast<int64_t>(length);
  TIDE_FUZZ_CHECK(written <= size);
  if (made) TIDE_FUZZ_CHECK(written == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int64_t announced = static_cast<int64_t>(data[1]) | static_cast<int64_t>(data[2]) << 8 |
                            static_cast<int64_t>(data[3]) << 16;
  const std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
  switch (data[0] % 3) {
    case 0: CheckIndex(rest); break;
    case 1: CheckExpand(true, rest, announced); break;
    default: CheckExpand(false, rest, announced); break;
  }
  return 0;
}
