/*
 * Computes MD5 digests of bytes fed in pieces of any size, and of whole files read block by block.
 * Update cuts the input into 64-byte blocks, parks an incomplete tail in buffer_, and hands each
 * full block to Transform, which folds it into the four words of state_. Final pads through Update
 * itself, so the running length_ decides both where bytes land and how much padding is due.
 * GetFileMD5 drives the same path from a file stream and turns the result into text with
 * DigestToHex.
 */
#include "common/md5.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/errors.h"

namespace tide {
namespace {

// `s` must stay within 1 to 31: for 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The steps below pass 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Assembled byte by byte, so neither the host's byte order nor the alignment of `p` matters: 01 02
// 03 04 gives 0x04030201. Each byte is widened first, since a plain uint8_t would be shifted as a
// signed int.
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
         (uint32_t{p[3]} << 24);
}

// The round functions are written so that as little as possible waits for
// the newest word `b`: each step's latency bounds MD5's speed.
#define TIDE_MD5_F(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((((c) ^ (d)) & (b)) ^ (d)); \
  a = Rotl(a, s) + (b)
// G = (b & d) | (c & ~d); the two halves never overlap, so they can be
// added separately and the c/d half does not wait for b.
#define TIDE_MD5_G(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((c) & ~(d));             \
  a += (b) & (d);                            \
  a = Rotl(a, s) + (b)
// XOR can be grouped freely, so c ^ d is formed first and only the last XOR needs `b`.
#define TIDE_MD5_H(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((b) ^ ((c) ^ (d))); \
  a = Rotl(a, s) + (b)
#define TIDE_MD5_I(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((c) ^ ((b) | ~(d))); \
  a = Rotl(a, s) + (b)

// A multiple of 64, so full file blocks are hashed in place and never pass through buffer_.
constexpr size_t kFileBlockSize = size_t{1} << 20;

}  // namespace

// buffer_ starts out unset; only its first length_ % 64 bytes ever hold meaning.
Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  // The variables trade roles from step to step instead of being moved, so the argument order
  // rotates a, d, c, b. Each step uses the previous one's result and none can be reordered.
  TIDE_MD5_F(a, b, c, d, x[0], 7, 0xd76aa478);
  TIDE_MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756);
  TIDE_MD5_F(c, d, a, b, x[2], 17, 0x242070db);
  TIDE_MD5_F(b, c, d, a, x[3], 22, 0xc1bdceee);
  TIDE_MD5_F(a, b, c, d, x[4], 7, 0xf57c0faf);
  TIDE_MD5_F(d, a, b, c, x[5], 12, 0x4787c62a);
  TIDE_MD5_F(c, d, a, b, x[6], 17, 0xa8304613);
  TIDE_MD5_F(b, c, d, a, x[7], 22, 0xfd469501);
  TIDE_MD5_F(a, b, c, d, x[8], 7, 0x698098d8);
  TIDE_MD5_F(d, a, b, c, x[9], 12, 0x8b44f7af);
  TIDE_MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1);
  TIDE_MD5_F(b, c, d, a, x[11], 22, 0x895cd7be);
  TIDE_MD5_F(a, b, c, d, x[12], 7, 0x6b901122);
  TIDE_MD5_F(d, a, b, c, x[13], 12, 0xfd987193);
  TIDE_MD5_F(c, d, a, b, x[14], 17, 0xa679438e);
  TIDE_MD5_F(b, c, d, a, x[15], 22, 0x49b40821);

  // From here the message words are taken in a different order per round: the index grows by 5
  // from 1 here, by 3 from 5 in the next round and by 7 from 0 in the last, modulo 16.
  TIDE_MD5_G(a, b, c, d, x[1], 5, 0xf61e2562);
  TIDE_MD5_G(d, a, b, c, x[6], 9, 0xc040b340);
  TIDE_MD5_G(c, d, a, b, x[11], 14, 0x265e5a51);
  TIDE_MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  TIDE_MD5_G(a, b, c, d, x[5], 5, 0xd62f105d);
  TIDE_MD5_G(d, a, b, c, x[10], 9, 0x02441453);
  TIDE_MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681);
  TIDE_MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  TIDE_MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6);
  TIDE_MD5_G(d, a, b, c, x[14], 9, 0xc33707d6);
  TIDE_MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87);
  TIDE_MD5_G(b, c, d, a, x[8], 20, 0x455a14ed);
  TIDE_MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905);
  TIDE_MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
  TIDE_MD5_G(c, d, a, b, x[7], 14, 0x676f02d9);
  TIDE_MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  TIDE_MD5_H(a, b, c, d, x[5], 4, 0xfffa3942);
  TIDE_MD5_H(d, a, b, c, x[8], 11, 0x8771f681);
  TIDE_MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122);
  TIDE_MD5_H(b, c, d, a, x[14], 23, 0xfde5380c);
  TIDE_MD5_H(a, b, c, d, x[1], 4, 0xa4beea44);
  TIDE_MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9);
  TIDE_MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60);
  TIDE_MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70);
  TIDE_MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6);
  TIDE_MD5_H(d, a, b, c, x[0], 11, 0xeaa127fa);
  TIDE_MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085);
  TIDE_MD5_H(b, c, d, a, x[6], 23, 0x04881d05);
  TIDE_MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039);
  TIDE_MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5);
  TIDE_MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8);
  TIDE_MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665);

  TIDE_MD5_I(a, b, c, d, x[0], 6, 0xf4292244);
  TIDE_MD5_I(d, a, b, c, x[7], 10, 0x432aff97);
  TIDE_MD5_I(c, d, a, b, x[14], 15, 0xab9423a7);
  TIDE_MD5_I(b, c, d, a, x[5], 21, 0xfc93a039);
  TIDE_MD5_I(a, b, c, d, x[12], 6, 0x655b59c3);
  TIDE_MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92);
  TIDE_MD5_I(c, d, a, b, x[10], 15, 0xffeff47d);
  TIDE_MD5_I(b, c, d, a, x[1], 21, 0x85845dd1);
  TIDE_MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4f);
  TIDE_MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  TIDE_MD5_I(c, d, a, b, x[6], 15, 0xa3014314);
  TIDE_MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1);
  TIDE_MD5_I(a, b, c, d, x[4], 6, 0xf7537e82);
  TIDE_MD5_I(d, a, b, c, x[11], 10, 0xbd3af235);
  TIDE_MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  TIDE_MD5_I(b, c, d, a, x[9], 21, 0xeb86d391);

  // Added to the old state, not stored over it, so each block's result depends on all blocks
  // before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

#undef TIDE_MD5_F
#undef TIDE_MD5_G
#undef TIDE_MD5_H
#undef TIDE_MD5_I

void Md5::Update(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Taken before length_ grows, as it tells how many bytes already wait in buffer_. With 10
  // waiting and 70 new ones, 54 complete the block and 16 are left for the buffer.
  size_t used = static_cast<size_t>(length_ % 64);
  length_ += size;
  if (used != 0) {
    const size_t take = std::min(size, 64 - used);
    std::memcpy(buffer_.data() + used, p, take);
    p += take;
    size -= take;
    // Still short of a block: the bytes stay in buffer_ for the next call.
    if (used + take < 64) return;
    Transform(buffer_.data());
  }
  // Whole blocks straight from the caller's memory: no copy.
  for (; size >= 64; p += 64, size -= 64) Transform(p);
  // The tail goes to the front of the buffer, which holds no waiting bytes by now.
  if (size != 0) std::memcpy(buffer_.data(), p, size);
}

Md5::Digest Md5::Final() {
  // Saved before the padding, because Update counts padding bytes in length_ too. A product beyond
  // 64 bits wraps, and MD5 uses just the low 64 bits.
  const uint64_t bit_length = length_ * 8;
  uint8_t padding[72] = {0x80};
  const size_t used = static_cast<size_t>(length_ % 64);
  // Pads to 56 modulo 64, leaving 8 bytes for the length. At least the 0x80 byte must fit: 55 used
  // gives 1, while 56 used gives 64 and spills into another block. The result is at most 64,
  // within the array.
  const size_t pad = (used < 56) ? 56 - used : 120 - used;
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bit_length >> (8 * i));
  Update(padding, pad);
  // Completes the last block, so Transform has run on everything before state_ is read.
  Update(length_bytes, 8);
  Digest digest;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  }
  *this = Md5();
  return digest;
}

std::string DigestToHex(const Md5::Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: 0xA7 becomes "A7".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

std::string GetFileMD5(const std::filesystem::path& file) {
  // Builds the exception without throwing it, so each `throw` stays visible at its call site.
  auto fail = [&file](const std::string& why) {
    return IoError("Cannot read file '" + file.string() + "': " + why);
  };
  // Only regular files (or links to them): a FIFO or a device would block or
  // never end.
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec) throw fail(ec.message());
  if (!std::filesystem::is_regular_file(status)) throw fail("not a regular file");

#ifdef _WIN32
  std::FILE* raw = _wfopen(file.c_str(), L"rb");
#else
  std::FILE* raw = std::fopen(file.c_str(), "rb");
#endif
  if (raw == nullptr) throw fail(std::strerror(errno));
  // Closes the stream on every way out, including the throws below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(raw, &std::fclose);
  // The block goes straight into our buffer; stdio's own buffer would only
  // add a copy.
  std::setvbuf(raw, nullptr, _IONBF, 0);

  std::unique_ptr<uint8_t[]> block(new uint8_t[kFileBlockSize]);
  Md5 md5;
  for (;;) {
    const size_t got = std::fread(block.get(), 1, kFileBlockSize, raw);
    md5.Update(block.get(), got);
    // A short count means end of file or an error, and only ferror tells them apart. A file of
    // exactly one block takes a second read that returns 0 and adds nothing to the digest.
    if (got < kFileBlockSize) {
      if (std::ferror(raw)) throw fail(std::strerror(errno));
      break;
    }
  }
  return DigestToHex(md5.Final());
}

}  // namespace tide
