#include "common/release/md5_lanes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
// GCC 12's AVX-512 headers start some results from a deliberately undefined
// value, which its flow analysis reports as uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "common/release/md5.h"

// The vector code is compiled for its instruction set function by function,
// so the rest of the program stays baseline x86-64 and runs anywhere; it is
// only called after the processor said it has the instructions.
#define TIDE_TARGET_AVX2 __attribute__((target("avx2")))
#define TIDE_TARGET_AVX512 __attribute__((target("avx512f")))

namespace tide {
namespace {

// The 64 steps of RFC 1321 as STEP(round, a, b, c, d, word, shift, constant);
// the same table as the scalar code's, for vectors.
#define TIDE_MD5V_STEPS(STEP) \
  STEP(F, a, b, c, d, 0, 7, 0xd76aa478) \
  STEP(F, d, a, b, c, 1, 12, 0xe8c7b756) \
  STEP(F, c, d, a, b, 2, 17, 0x242070db) \
  STEP(F, b, c, d, a, 3, 22, 0xc1bdceee) \
  STEP(F, a, b, c, d, 4, 7, 0xf57c0faf) \
  STEP(F, d, a, b, c, 5, 12, 0x4787c62a) \
  STEP(F, c, d, a, b, 6, 17, 0xa8304613) \
  STEP(F, b, c, d, a, 7, 22, 0xfd469501) \
  STEP(F, a, b, c, d, 8, 7, 0x698098d8) \
  STEP(F, d, a, b, c, 9, 12, 0x8b44f7af) \
  STEP(F, c, d, a, b, 10, 17, 0xffff5bb1) \
  STEP(F, b, c, d, a, 11, 22, 0x895cd7be) \
  STEP(F, a, b, c, d, 12, 7, 0x6b901122) \
  STEP(F, d, a, b, c, 13, 12, 0xfd987193) \
  STEP(F, c, d, a, b, 14, 17, 0xa679438e) \
  STEP(F, b, c, d, a, 15, 22, 0x49b40821) \
  STEP(G, a, b, c, d, 1, 5, 0xf61e2562) \
  STEP(G, d, a, b, c, 6, 9, 0xc040b340) \
  STEP(G, c, d, a, b, 11, 14, 0x265e5a51) \
  STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aa) \
  STEP(G, a, b, c, d, 5, 5, 0xd62f105d) \
  STEP(G, d, a, b, c, 10, 9, 0x02441453) \
  STEP(G, c, d, a, b, 15, 14, 0xd8a1e681) \
  STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8) \
  STEP(G, a, b, c, d, 9, 5, 0x21e1cde6) \
  STEP(G, d, a, b, c, 14, 9, 0xc33707d6) \
  STEP(G, c, d, a, b, 3, 14, 0xf4d50d87) \
  STEP(G, b, c, d, a, 8, 20, 0x455a14ed) \
  STEP(G, a, b, c, d, 13, 5, 0xa9e3e905) \
  STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8) \
  STEP(G, c, d, a, b, 7, 14, 0x676f02d9) \
  STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8a) \
  STEP(H, a, b, c, d, 5, 4, 0xfffa3942) \
  STEP(H, d, a, b, c, 8, 11, 0x8771f681) \
  STEP(H, c, d, a, b, 11, 16, 0x6d9d6122) \
  STEP(H, b, c, d, a, 14, 23, 0xfde5380c) \
  STEP(H, a, b, c, d, 1, 4, 0xa4beea44) \
  STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9) \
  STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60) \
  STEP(H, b, c, d, a, 10, 23, 0xbebfbc70) \
  STEP(H, a, b, c, d, 13, 4, 0x289b7ec6) \
  STEP(H, d, a, b, c, 0, 11, 0xeaa127fa) \
  STEP(H, c, d, a, b, 3, 16, 0xd4ef3085) \
  STEP(H, b, c, d, a, 6, 23, 0x04881d05) \
  STEP(H, a, b, c, d, 9, 4, 0xd9d4d039) \
  STEP(H, d, a, b, c, 12, 11, 0xe6db99e5) \
  STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8) \
  STEP(H, b, c, d, a, 2, 23, 0xc4ac5665) \
  STEP(I, a, b, c, d, 0, 6, 0xf4292244) \
  STEP(I, d, a, b, c, 7, 10, 0x432aff97) \
  STEP(I, c, d, a, b, 14, 15, 0xab9423a7) \
  STEP(I, b, c, d, a, 5, 21, 0xfc93a039) \
  STEP(I, a, b, c, d, 12, 6, 0x655b59c3) \
  STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92) \
  STEP(I, c, d, a, b, 10, 15, 0xffeff47d) \
  STEP(I, b, c, d, a, 1, 21, 0x85845dd1) \
  STEP(I, a, b, c, d, 8, 6, 0x6fa87e4f) \
  STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0) \
  STEP(I, c, d, a, b, 6, 15, 0xa3014314) \
  STEP(I, b, c, d, a, 13, 21, 0x4e0811a1) \
  STEP(I, a, b, c, d, 4, 6, 0xf7537e82) \
  STEP(I, d, a, b, c, 11, 10, 0xbd3af235) \
  STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bb) \
  STEP(I, b, c, d, a, 9, 21, 0xeb86d391)

// ---- AVX2: 8 lanes ------------------------------------------------------------
// Macros rather than helper functions: a helper would need the target
// attribute too, and an inlining mismatch is a compile error.
#define TIDE_V8_ROTL(x, s) \
  _mm256_or_si256(_mm256_slli_epi32((x), (s)), _mm256_srli_epi32((x), 32 - (s)))
#define TIDE_V8_F(b, c, d) _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256((c), (d)), (b)), (d))
#define TIDE_V8_G(b, c, d) _mm256_or_si256(_mm256_and_si256((b), (d)), _mm256_andnot_si256((d), (c)))
#define TIDE_V8_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256((b), (c)), (d))
#define TIDE_V8_I(b, c, d) \
  _mm256_xor_si256((c), _mm256_or_si256((b), _mm256_xor_si256((d), ones)))
#define TIDE_V8_STEP(f, a, b, c, d, k, s, t)                                                \
  a = _mm256_add_epi32(                                                                    \
      a, _mm256_add_epi32(_mm256_add_epi32(w[k], _mm256_set1_epi32(static_cast<int>(t))), \
                          TIDE_V8_##f(b, c, d)));                                          \
  a = _mm256_add_epi32(TIDE_V8_ROTL(a, s), b);

// Words `first`..`first + 7` of the current block of each of 8 lanes, turned
// so that out[i] holds word first + i of every lane.
TIDE_TARGET_AVX2 void Transpose8(const uint8_t* const* data, size_t at, __m256i* out) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[i] + at));
  }
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

TIDE_TARGET_AVX2 void Blocks8(Md5LaneState& state, const uint8_t* const* data, size_t blocks) {
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(state.word[0]));
  __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(state.word[1]));
  __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(state.word[2]));
  __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(state.word[3]));
  __m256i w[16];
  for (size_t at = 0; at < blocks * 64; at += 64) {
    Transpose8(data, at, w);
    Transpose8(data, at + 32, w + 8);
    const __m256i sa = a, sb = b, sc = c, sd = d;
    TIDE_MD5V_STEPS(TIDE_V8_STEP)
    a = _mm256_add_epi32(a, sa);
    b = _mm256_add_epi32(b, sb);
    c = _mm256_add_epi32(c, sc);
    d = _mm256_add_epi32(d, sd);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(state.word[0]), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state.word[1]), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state.word[2]), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(state.word[3]), d);
}

// ---- AVX-512: 16 lanes ----------------------------------------------------------
// Each round function is one three-input logic instruction; rotation is one
// instruction too.
#define TIDE_V16_F(b, c, d) _mm512_ternarylogic_epi32((b), (c), (d), 0xca)  // b ? c : d
#define TIDE_V16_G(b, c, d) _mm512_ternarylogic_epi32((d), (b), (c), 0xca)  // d ? b : c
#define TIDE_V16_H(b, c, d) _mm512_ternarylogic_epi32((b), (c), (d), 0x96)  // b ^ c ^ d
#define TIDE_V16_I(b, c, d) _mm512_ternarylogic_epi32((b), (c), (d), 0x39)  // c ^ (b | ~d)
#define TIDE_V16_STEP(f, a, b, c, d, k, s, t)                                               \
  a = _mm512_add_epi32(                                                                    \
      a, _mm512_add_epi32(_mm512_add_epi32(w[k], _mm512_set1_epi32(static_cast<int>(t))), \
                          TIDE_V16_##f(b, c, d)));                                         \
  a = _mm512_add_epi32(_mm512_rol_epi32(a, s), b);

// The 16 words of the current block of each of 16 lanes, turned so that
// out[i] holds word i of every lane.
TIDE_TARGET_AVX512 void Transpose16(const uint8_t* const* data, size_t at, __m512i* out) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    const __m512i r0 = _mm512_loadu_si512(data[i] + at);
    const __m512i r1 = _mm512_loadu_si512(data[i + 1] + at);
    t[i] = _mm512_unpacklo_epi32(r0, r1);
    t[i + 1] = _mm512_unpackhi_epi32(r0, r1);
  }
  // u[4g + k]: in 128-bit chunk j, word 4j + k of lanes 4g..4g+3.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    const __m512i a0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
    const __m512i a1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xee);
    const __m512i b0 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
    const __m512i b1 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xee);
    out[k] = _mm512_shuffle_i32x4(a0, b0, 0x88);
    out[4 + k] = _mm512_shuffle_i32x4(a0, b0, 0xdd);
    out[8 + k] = _mm512_shuffle_i32x4(a1, b1, 0x88);
    out[12 + k] = _mm512_shuffle_i32x4(a1, b1, 0xdd);
  }
}

TIDE_TARGET_AVX512 void Blocks16(Md5LaneState& state, const uint8_t* const* data,
                                 size_t blocks) {
  __m512i a = _mm512_load_si512(state.word[0]);
  __m512i b = _mm512_load_si512(state.word[1]);
  __m512i c = _mm512_load_si512(state.word[2]);
  __m512i d = _mm512_load_si512(state.word[3]);
  __m512i w[16];
  for (size_t at = 0; at < blocks * 64; at += 64) {
    Transpose16(data, at, w);
    const __m512i sa = a, sb = b, sc = c, sd = d;
    TIDE_MD5V_STEPS(TIDE_V16_STEP)
    a = _mm512_add_epi32(a, sa);
    b = _mm512_add_epi32(b, sb);
    c = _mm512_add_epi32(c, sc);
    d = _mm512_add_epi32(d, sd);
  }
  _mm512_store_si512(state.word[0], a);
  _mm512_store_si512(state.word[1], b);
  _mm512_store_si512(state.word[2], c);
  _mm512_store_si512(state.word[3], d);
}

// ---- scalar: the two-chain pair -------------------------------------------------
void Blocks2(Md5LaneState& state, const uint8_t* const* data, size_t blocks) {
  Md5 first({state.word[0][0], state.word[1][0], state.word[2][0], state.word[3][0]}, 0);
  Md5 second({state.word[0][1], state.word[1][1], state.word[2][1], state.word[3][1]}, 0);
  Md5::UpdateBlocks2(first, data[0], second, data[1], blocks);
  const auto one = first.Chain(), two = second.Chain();
  for (int i = 0; i < 4; ++i) {
    state.word[i][0] = one[i];
    state.word[i][1] = two[i];
  }
}

bool CpuHas(Md5Path path) {
  switch (path) {
    case Md5Path::kScalar: return true;
    // The checks include the operating system's saving of the wide registers.
    case Md5Path::kAvx2: return __builtin_cpu_supports("avx2");
    case Md5Path::kAvx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Md5Path PathFromEnvironment() {
  Md5Path best = Md5Path::kScalar;
  for (const Md5Path path : {Md5Path::kAvx2, Md5Path::kAvx512}) {
    if (CpuHas(path)) best = path;
  }
  if (const char* name = std::getenv("TIDE_MD5_PATH")) {
    for (const Md5Path path : {Md5Path::kScalar, Md5Path::kAvx2, Md5Path::kAvx512}) {
      if (std::strcmp(name, Md5PathName(path)) == 0 && CpuHas(path)) return path;
    }
  }
  return best;
}

std::atomic<int>& ChosenPath() {
  static std::atomic<int> chosen{static_cast<int>(PathFromEnvironment())};
  return chosen;
}

}  // namespace

bool Md5PathAvailable(Md5Path path) { return CpuHas(path); }

std::vector<Md5Path> AvailableMd5Paths() {
  std::vector<Md5Path> paths;
  for (const Md5Path path : {Md5Path::kScalar, Md5Path::kAvx2, Md5Path::kAvx512}) {
    if (CpuHas(path)) paths.push_back(path);
  }
  return paths;
}

const char* Md5PathName(Md5Path path) {
  switch (path) {
    case Md5Path::kScalar: return "scalar";
    case Md5Path::kAvx2: return "avx2";
    case Md5Path::kAvx512: return "avx512";
  }
  return "?";
}

Md5Path CurrentMd5Path() { return static_cast<Md5Path>(ChosenPath().load()); }

bool ForceMd5Path(Md5Path path) {
  if (!CpuHas(path)) return false;
  ChosenPath().store(static_cast<int>(path));
  return true;
}

unsigned Md5LaneCount(Md5Path path) {
  switch (path) {
    case Md5Path::kScalar: return 2;
    case Md5Path::kAvx2: return 8;
    case Md5Path::kAvx512: return 16;
  }
  return 2;
}

void Md5LaneBlocks(Md5Path path, Md5LaneState& state, const uint8_t* const* data,
                   size_t blocks) {
  if (blocks == 0) return;
  switch (path) {
    case Md5Path::kScalar: Blocks2(state, data, blocks); return;
    case Md5Path::kAvx2: Blocks8(state, data, blocks); return;
    case Md5Path::kAvx512: Blocks16(state, data, blocks); return;
  }
}

}  // namespace tide
