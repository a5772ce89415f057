#include "common/release/delta_codec.h"

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tide {
namespace {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

FilePtr FileHolding(const std::string& bytes) {
  FilePtr file(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

std::string Contents(std::FILE* file) {
  std::rewind(file);
  std::string out;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) out.append(block, got);
  return out;
}

// A program-like content: random bytes (no codec can shrink them), so
// that only what the patch shares with the old content makes it small.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Apply(const std::string& old_content, const std::string& patch, int64_t size) {
  const FilePtr in = FileHolding(patch);
  const FilePtr out(std::tmpfile());
  DefaultPatchFormat().Apply(old_content, in.get(), size, out.get());
  return Contents(out.get());
}

std::string Expand(const std::string& copy, int64_t size) {
  const FilePtr in = FileHolding(copy);
  const FilePtr out(std::tmpfile());
  ExpandCopy(in.get(), size, out.get());
  return Contents(out.get());
}

class DeltaCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = Noise(3 << 20, 1);
    // A few changes spread through it, one insertion moving the rest.
    new_ = old_;
    new_.replace(1000, 64, Noise(64, 2));
    new_.insert(1 << 20, Noise(5000, 3));
    new_.replace(new_.size() - 4096, 100, Noise(100, 4));
  }
  std::string old_;
  std::string new_;
};

TEST_F(DeltaCodecTest, PatchRebuildsTheNewContentAndIsSmall) {
  const std::string patch = DefaultPatchFormat().Make(old_, new_);
  EXPECT_LT(patch.size(), new_.size() / 100);
  EXPECT_EQ(Apply(old_, patch, static_cast<int64_t>(new_.size())), new_);
  // From nothing and to nothing.
  EXPECT_EQ(Apply("", DefaultPatchFormat().Make("", "abc"), 3), "abc");
  EXPECT_EQ(Apply(old_, DefaultPatchFormat().Make(old_, ""), 0), "");
}

TEST_F(DeltaCodecTest, CopyRoundTrips) {
  const std::string text(1 << 20, 'x');
  const std::string copy = CompressCopy(text);
  EXPECT_LT(copy.size(), 1000u);
  EXPECT_EQ(Expand(copy, static_cast<int64_t>(text.size())), text);
  EXPECT_EQ(Expand(CompressCopy(new_), static_cast<int64_t>(new_.size())), new_);
}

// Whatever the patch or copy, no more than the announced bytes come out,
// and anything but exactly them is a DeltaError.
TEST_F(DeltaCodecTest, HostilePatchesAndCopiesAreRefused) {
  const std::string patch = DefaultPatchFormat().Make(old_, new_);
  const int64_t size = static_cast<int64_t>(new_.size());
  std::string flipped = patch;
  flipped[flipped.size() / 2] ^= 0x40;
  std::string bad_checksum = patch;
  bad_checksum.back() ^= 1;  // the frame's own checksum of its content
  struct Case {
    const char* what;
    std::string bytes;
    int64_t size;
  };
  const Case cases[] = {
      {"empty", "", size},
      {"not zstd", "hello, world", size},
      {"cut in its header", patch.substr(0, 4), size},
      {"cut short", patch.substr(0, patch.size() - 10), size},
      {"a byte changed", flipped, size},
      {"its checksum changed", bad_checksum, size},
      {"bytes after the frame", patch + "x", size},
      {"a second frame", patch + patch, size},
      {"fewer bytes announced", patch, size - 1},
      {"more bytes announced", patch, size + 1},
      {"a negative size", patch, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(Apply(old_, c.bytes, c.size), DeltaError);
  }
  // The patch asks for a window over old + new, which a copy may not have.
  EXPECT_THROW(Expand(patch, size), DeltaError);
  const std::string copy = CompressCopy("abcdef");
  EXPECT_THROW(Expand(copy, 5), DeltaError);
  EXPECT_THROW(Expand(copy + std::string(1, '\0'), 6), DeltaError);
  EXPECT_THROW(Expand(copy.substr(0, copy.size() - 1), 6), DeltaError);
}

// Applied to another old content, a patch makes other bytes or fails; the
// caller's digest check (and its check of the base) is what decides.
TEST_F(DeltaCodecTest, APatchNeedsItsBase) {
  const std::string patch = DefaultPatchFormat().Make(old_, new_);
  std::string other = old_;
  other[200000] ^= 1;
  std::string made;
  try {
    made = Apply(other, patch, static_cast<int64_t>(new_.size()));
  } catch (const DeltaError&) {
    return;
  }
  EXPECT_NE(made, new_);
}

}  // namespace
}  // namespace tide
