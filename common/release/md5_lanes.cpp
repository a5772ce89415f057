#include "common/release/md5_lanes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
// GCC 12's AVX-512 headers start some results from a deliberately undefined
// value, which its flow analysis reports as uninitialized.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "common/release/md5.h"

// The vector code is compiled for its instruction set function by function,
// so the rest of the program stays baseline x86-64 and runs anywhere; it is
// only called after the processor said it has the instructions. Every load
// and store here is the unaligned kind: Windows aligns stacks to 16 bytes
// only, and the mingw build also has the assembler turn the compiler's own
// spills of wide registers into unaligned moves.
#define TIDE_TARGET_AVX2 __attribute__((target("avx2")))
#define TIDE_TARGET_AVX512 __attribute__((target("avx512f")))

namespace tide {
namespace {

// The 64 steps of RFC 1321 as STEP(round, a, b, c, d, word, shift, step):
// the scalar code's table with each step's number in place of its constant,
// which comes from memory (kSteps8, kSteps16 below).
#define TIDE_MD5V_STEPS(STEP) \
  STEP(F, a, b, c, d, 0, 7, 0) \
  STEP(F, d, a, b, c, 1, 12, 1) \
  STEP(F, c, d, a, b, 2, 17, 2) \
  STEP(F, b, c, d, a, 3, 22, 3) \
  STEP(F, a, b, c, d, 4, 7, 4) \
  STEP(F, d, a, b, c, 5, 12, 5) \
  STEP(F, c, d, a, b, 6, 17, 6) \
  STEP(F, b, c, d, a, 7, 22, 7) \
  STEP(F, a, b, c, d, 8, 7, 8) \
  STEP(F, d, a, b, c, 9, 12, 9) \
  STEP(F, c, d, a, b, 10, 17, 10) \
  STEP(F, b, c, d, a, 11, 22, 11) \
  STEP(F, a, b, c, d, 12, 7, 12) \
  STEP(F, d, a, b, c, 13, 12, 13) \
  STEP(F, c, d, a, b, 14, 17, 14) \
  STEP(F, b, c, d, a, 15, 22, 15) \
  STEP(G, a, b, c, d, 1, 5, 16) \
  STEP(G, d, a, b, c, 6, 9, 17) \
  STEP(G, c, d, a, b, 11, 14, 18) \
  STEP(G, b, c, d, a, 0, 20, 19) \
  STEP(G, a, b, c, d, 5, 5, 20) \
  STEP(G, d, a, b, c, 10, 9, 21) \
  STEP(G, c, d, a, b, 15, 14, 22) \
  STEP(G, b, c, d, a, 4, 20, 23) \
  STEP(G, a, b, c, d, 9, 5, 24) \
  STEP(G, d, a, b, c, 14, 9, 25) \
  STEP(G, c, d, a, b, 3, 14, 26) \
  STEP(G, b, c, d, a, 8, 20, 27) \
  STEP(G, a, b, c, d, 13, 5, 28) \
  STEP(G, d, a, b, c, 2, 9, 29) \
  STEP(G, c, d, a, b, 7, 14, 30) \
  STEP(G, b, c, d, a, 12, 20, 31) \
  STEP(H, a, b, c, d, 5, 4, 32) \
  STEP(H, d, a, b, c, 8, 11, 33) \
  STEP(H, c, d, a, b, 11, 16, 34) \
  STEP(H, b, c, d, a, 14, 23, 35) \
  STEP(H, a, b, c, d, 1, 4, 36) \
  STEP(H, d, a, b, c, 4, 11, 37) \
  STEP(H, c, d, a, b, 7, 16, 38) \
  STEP(H, b, c, d, a, 10, 23, 39) \
  STEP(H, a, b, c, d, 13, 4, 40) \
  STEP(H, d, a, b, c, 0, 11, 41) \
  STEP(H, c, d, a, b, 3, 16, 42) \
  STEP(H, b, c, d, a, 6, 23, 43) \
  STEP(H, a, b, c, d, 9, 4, 44) \
  STEP(H, d, a, b, c, 12, 11, 45) \
  STEP(H, c, d, a, b, 15, 16, 46) \
  STEP(H, b, c, d, a, 2, 23, 47) \
  STEP(I, a, b, c, d, 0, 6, 48) \
  STEP(I, d, a, b, c, 7, 10, 49) \
  STEP(I, c, d, a, b, 14, 15, 50) \
  STEP(I, b, c, d, a, 5, 21, 51) \
  STEP(I, a, b, c, d, 12, 6, 52) \
  STEP(I, d, a, b, c, 3, 10, 53) \
  STEP(I, c, d, a, b, 10, 15, 54) \
  STEP(I, b, c, d, a, 1, 21, 55) \
  STEP(I, a, b, c, d, 8, 6, 56) \
  STEP(I, d, a, b, c, 15, 10, 57) \
  STEP(I, c, d, a, b, 6, 15, 58) \
  STEP(I, b, c, d, a, 13, 21, 59) \
  STEP(I, a, b, c, d, 4, 6, 60) \
  STEP(I, d, a, b, c, 11, 10, 61) \
  STEP(I, c, d, a, b, 2, 15, 62) \
  STEP(I, b, c, d, a, 9, 21, 63)

// The additive constants of RFC 1321, step by step.
constexpr uint32_t kStepConstants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Each constant repeated across a register's lanes, added straight from
// memory: a constant built in a general register and moved over costs two
// more instructions on the port the transposes also need.
template <unsigned kLanes>
struct alignas(64) WideConstants {
  uint32_t step[64][kLanes];
};
template <unsigned kLanes>
constexpr WideConstants<kLanes> MakeWideConstants() {
  WideConstants<kLanes> wide{};
  for (int i = 0; i < 64; ++i) {
    for (unsigned j = 0; j < kLanes; ++j) wide.step[i][j] = kStepConstants[i];
  }
  return wide;
}
constexpr WideConstants<8> kSteps8 = MakeWideConstants<8>();
constexpr WideConstants<16> kSteps16 = MakeWideConstants<16>();

// The same address, with its contents hidden from the optimizer, which
// would otherwise see through the table and build each constant in a
// general register again.
inline const uint32_t* LaunderedSteps(const uint32_t* table) {
  asm("" : "+r"(table));
  return table;
}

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
      a, _mm256_add_epi32(_mm256_add_epi32(w[k], _mm256_load_si256(reinterpret_cast<const __m256i*>(steps + 8 * (t)))), \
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
  const uint32_t* steps = LaunderedSteps(kSteps8.step[0]);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state.word[0]));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state.word[1]));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state.word[2]));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state.word[3]));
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
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state.word[0]), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state.word[1]), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state.word[2]), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state.word[3]), d);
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
      a, _mm512_add_epi32(_mm512_add_epi32(w[k], _mm512_load_si512(steps + 16 * (t))), \
                          TIDE_V16_##f(b, c, d)));                                         \
  a = _mm512_add_epi32(_mm512_rol_epi32(a, s), b);

// The unpack intrinsics of GCC 12 start from an undefined value too, which
// it reports where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // a GCC warning only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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
  const uint32_t* steps = LaunderedSteps(kSteps16.step[0]);
  __m512i a = _mm512_loadu_si512(state.word[0]);
  __m512i b = _mm512_loadu_si512(state.word[1]);
  __m512i c = _mm512_loadu_si512(state.word[2]);
  __m512i d = _mm512_loadu_si512(state.word[3]);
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
  _mm512_storeu_si512(state.word[0], a);
  _mm512_storeu_si512(state.word[1], b);
  _mm512_storeu_si512(state.word[2], c);
  _mm512_storeu_si512(state.word[3], d);
}

// Two sets of 16 lanes, interleaved step by step. Each step of one set
// waits for the step before it (four dependent instructions of a few cycles
// each), so one set alone leaves most of the vector units idle; the other
// set's independent step fills them, and each message goes as fast as with
// one set.
#define TIDE_V16_STEP2(f, a, b, c, d, k, s, t)                                  \
  {                                                                            \
    const __m512i constant = _mm512_load_si512(steps + 16 * (t));              \
    a##0 = _mm512_add_epi32(a##0, _mm512_add_epi32(w0[k], constant));          \
    a##1 = _mm512_add_epi32(a##1, _mm512_add_epi32(w1[k], constant));          \
    a##0 = _mm512_add_epi32(a##0, TIDE_V16_##f(b##0, c##0, d##0));             \
    a##1 = _mm512_add_epi32(a##1, TIDE_V16_##f(b##1, c##1, d##1));             \
    a##0 = _mm512_add_epi32(_mm512_rol_epi32(a##0, s), b##0);                  \
    a##1 = _mm512_add_epi32(_mm512_rol_epi32(a##1, s), b##1);                  \
  }

TIDE_TARGET_AVX512 void Blocks32(Md5LaneState& state, const uint8_t* const* data,
                                 size_t blocks) {
  const uint32_t* steps = LaunderedSteps(kSteps16.step[0]);
  __m512i a0 = _mm512_loadu_si512(state.word[0]), a1 = _mm512_loadu_si512(state.word[0] + 16);
  __m512i b0 = _mm512_loadu_si512(state.word[1]), b1 = _mm512_loadu_si512(state.word[1] + 16);
  __m512i c0 = _mm512_loadu_si512(state.word[2]), c1 = _mm512_loadu_si512(state.word[2] + 16);
  __m512i d0 = _mm512_loadu_si512(state.word[3]), d1 = _mm512_loadu_si512(state.word[3] + 16);
  __m512i w0[16], w1[16];
  for (size_t at = 0; at < blocks * 64; at += 64) {
    Transpose16(data, at, w0);
    Transpose16(data + 16, at, w1);
    const __m512i sa0 = a0, sb0 = b0, sc0 = c0, sd0 = d0;
    const __m512i sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
    TIDE_MD5V_STEPS(TIDE_V16_STEP2)
    a0 = _mm512_add_epi32(a0, sa0);
    b0 = _mm512_add_epi32(b0, sb0);
    c0 = _mm512_add_epi32(c0, sc0);
    d0 = _mm512_add_epi32(d0, sd0);
    a1 = _mm512_add_epi32(a1, sa1);
    b1 = _mm512_add_epi32(b1, sb1);
    c1 = _mm512_add_epi32(c1, sc1);
    d1 = _mm512_add_epi32(d1, sd1);
  }
  _mm512_storeu_si512(state.word[0], a0);
  _mm512_storeu_si512(state.word[0] + 16, a1);
  _mm512_storeu_si512(state.word[1], b0);
  _mm512_storeu_si512(state.word[1] + 16, b1);
  _mm512_storeu_si512(state.word[2], c0);
  _mm512_storeu_si512(state.word[2] + 16, c1);
  _mm512_storeu_si512(state.word[3], d0);
  _mm512_storeu_si512(state.word[3] + 16, d1);
}

#pragma GCC diagnostic pop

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
    case Md5Path::kAvx512: return 32;
  }
  return 2;
}

void Md5LaneBlocks(Md5Path path, Md5LaneState& state, const uint8_t* const* data,
                   size_t blocks, unsigned lanes) {
  if (blocks == 0) return;
  switch (path) {
    case Md5Path::kScalar: Blocks2(state, data, blocks); return;
    case Md5Path::kAvx2: Blocks8(state, data, blocks); return;
    case Md5Path::kAvx512:
      if (lanes <= 16) {
        Blocks16(state, data, blocks);
      } else {
        Blocks32(state, data, blocks);
      }
      return;
  }
}

}  // namespace tide
