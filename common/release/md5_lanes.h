// Multi-buffer MD5: one vector register holds the same word of 8 (AVX2) or
// 16 (AVX-512) independent messages, so one instruction stream advances them
// all; the AVX-512 path drives two such registers side by side, 32 messages. MD5 cannot be split inside one message; many files side by side is
// where the width pays. The kind of lanes is picked at run time from what
// the processor offers; the scalar code is the fallback.
#ifndef TIDE_COMMON_RELEASE_MD5_LANES_H_
#define TIDE_COMMON_RELEASE_MD5_LANES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tide {

enum class Md5Path { kScalar, kAvx2, kAvx512 };

// The widest lanes there are, and the chain values of that many messages
// word by word: word[i][lane] is chain word i (A, B, C, D) of message `lane`.
constexpr unsigned kMaxMd5Lanes = 32;
struct alignas(64) Md5LaneState {
  uint32_t word[4][kMaxMd5Lanes];
};

// Whether this processor (and its operating system) can run `path`.
bool Md5PathAvailable(Md5Path path);
// The paths this processor can run, narrowest first (kScalar always).
std::vector<Md5Path> AvailableMd5Paths();
// "scalar", "avx2" or "avx512".
const char* Md5PathName(Md5Path path);

// The path file hashing uses: the widest available, unless TIDE_MD5_PATH
// names another available one (for comparing them), or ForceMd5Path chose.
Md5Path CurrentMd5Path();
// Makes file hashing use `path` from now on (for tests and benchmarks);
// false, and nothing changes, when the processor cannot run it.
bool ForceMd5Path(Md5Path path);

// How many messages a path's lanes carry (2 for the scalar pair).
unsigned Md5LaneCount(Md5Path path);

// Advances the first `lanes` lanes of `state` (all Md5LaneCount(path) of
// them when `lanes` is larger) by `blocks` whole 64-byte blocks read from
// data[lane]. The kernel may advance more lanes, up to its own width: each
// data[lane] below that must hold blocks * 64 readable bytes, and a lane
// nobody needs may point at any such bytes, its state then meaningless.
// Fewer lanes can be faster for each message: the AVX-512 path runs one
// register set for up to 16, whose steps take less time than those of two
// sets side by side.
void Md5LaneBlocks(Md5Path path, Md5LaneState& state, const uint8_t* const* data,
                   size_t blocks, unsigned lanes = kMaxMd5Lanes);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_MD5_LANES_H_
