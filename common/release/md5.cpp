#include "common/release/md5.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/platform/input_file.h"
#include "common/release/md5_lanes.h"

namespace tide {
namespace {

inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
         (uint32_t{p[3]} << 24);
}

// The round functions are written so that as little as possible waits for
// the newest word `b`: each step's latency bounds MD5's speed.
#define TIDE_MD5_FF(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((((c) ^ (d)) & (b)) ^ (d)); \
  a = Rotl(a, s) + (b)
// G = (b & d) | (c & ~d); the two halves never overlap, so they can be
// added separately and the c/d half does not wait for b.
#define TIDE_MD5_FG(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((c) & ~(d));             \
  a += (b) & (d);                            \
  a = Rotl(a, s) + (b)
#define TIDE_MD5_FH(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((b) ^ ((c) ^ (d))); \
  a = Rotl(a, s) + (b)
#define TIDE_MD5_FI(a, b, c, d, x, s, t) \
  a += (x) + (t) + ((c) ^ ((b) | ~(d))); \
  a = Rotl(a, s) + (b)

// The 64 steps of RFC 1321, each as STEP(function, a, b, c, d, word, shift, constant).
#define TIDE_MD5_STEPS(STEP) \
  STEP(FF, a, b, c, d, 0, 7, 0xd76aa478) \
  STEP(FF, d, a, b, c, 1, 12, 0xe8c7b756) \
  STEP(FF, c, d, a, b, 2, 17, 0x242070db) \
  STEP(FF, b, c, d, a, 3, 22, 0xc1bdceee) \
  STEP(FF, a, b, c, d, 4, 7, 0xf57c0faf) \
  STEP(FF, d, a, b, c, 5, 12, 0x4787c62a) \
  STEP(FF, c, d, a, b, 6, 17, 0xa8304613) \
  STEP(FF, b, c, d, a, 7, 22, 0xfd469501) \
  STEP(FF, a, b, c, d, 8, 7, 0x698098d8) \
  STEP(FF, d, a, b, c, 9, 12, 0x8b44f7af) \
  STEP(FF, c, d, a, b, 10, 17, 0xffff5bb1) \
  STEP(FF, b, c, d, a, 11, 22, 0x895cd7be) \
  STEP(FF, a, b, c, d, 12, 7, 0x6b901122) \
  STEP(FF, d, a, b, c, 13, 12, 0xfd987193) \
  STEP(FF, c, d, a, b, 14, 17, 0xa679438e) \
  STEP(FF, b, c, d, a, 15, 22, 0x49b40821) \
  STEP(FG, a, b, c, d, 1, 5, 0xf61e2562) \
  STEP(FG, d, a, b, c, 6, 9, 0xc040b340) \
  STEP(FG, c, d, a, b, 11, 14, 0x265e5a51) \
  STEP(FG, b, c, d, a, 0, 20, 0xe9b6c7aa) \
  STEP(FG, a, b, c, d, 5, 5, 0xd62f105d) \
  STEP(FG, d, a, b, c, 10, 9, 0x02441453) \
  STEP(FG, c, d, a, b, 15, 14, 0xd8a1e681) \
  STEP(FG, b, c, d, a, 4, 20, 0xe7d3fbc8) \
  STEP(FG, a, b, c, d, 9, 5, 0x21e1cde6) \
  STEP(FG, d, a, b, c, 14, 9, 0xc33707d6) \
  STEP(FG, c, d, a, b, 3, 14, 0xf4d50d87) \
  STEP(FG, b, c, d, a, 8, 20, 0x455a14ed) \
  STEP(FG, a, b, c, d, 13, 5, 0xa9e3e905) \
  STEP(FG, d, a, b, c, 2, 9, 0xfcefa3f8) \
  STEP(FG, c, d, a, b, 7, 14, 0x676f02d9) \
  STEP(FG, b, c, d, a, 12, 20, 0x8d2a4c8a) \
  STEP(FH, a, b, c, d, 5, 4, 0xfffa3942) \
  STEP(FH, d, a, b, c, 8, 11, 0x8771f681) \
  STEP(FH, c, d, a, b, 11, 16, 0x6d9d6122) \
  STEP(FH, b, c, d, a, 14, 23, 0xfde5380c) \
  STEP(FH, a, b, c, d, 1, 4, 0xa4beea44) \
  STEP(FH, d, a, b, c, 4, 11, 0x4bdecfa9) \
  STEP(FH, c, d, a, b, 7, 16, 0xf6bb4b60) \
  STEP(FH, b, c, d, a, 10, 23, 0xbebfbc70) \
  STEP(FH, a, b, c, d, 13, 4, 0x289b7ec6) \
  STEP(FH, d, a, b, c, 0, 11, 0xeaa127fa) \
  STEP(FH, c, d, a, b, 3, 16, 0xd4ef3085) \
  STEP(FH, b, c, d, a, 6, 23, 0x04881d05) \
  STEP(FH, a, b, c, d, 9, 4, 0xd9d4d039) \
  STEP(FH, d, a, b, c, 12, 11, 0xe6db99e5) \
  STEP(FH, c, d, a, b, 15, 16, 0x1fa27cf8) \
  STEP(FH, b, c, d, a, 2, 23, 0xc4ac5665) \
  STEP(FI, a, b, c, d, 0, 6, 0xf4292244) \
  STEP(FI, d, a, b, c, 7, 10, 0x432aff97) \
  STEP(FI, c, d, a, b, 14, 15, 0xab9423a7) \
  STEP(FI, b, c, d, a, 5, 21, 0xfc93a039) \
  STEP(FI, a, b, c, d, 12, 6, 0x655b59c3) \
  STEP(FI, d, a, b, c, 3, 10, 0x8f0ccc92) \
  STEP(FI, c, d, a, b, 10, 15, 0xffeff47d) \
  STEP(FI, b, c, d, a, 1, 21, 0x85845dd1) \
  STEP(FI, a, b, c, d, 8, 6, 0x6fa87e4f) \
  STEP(FI, d, a, b, c, 15, 10, 0xfe2ce6e0) \
  STEP(FI, c, d, a, b, 6, 15, 0xa3014314) \
  STEP(FI, b, c, d, a, 13, 21, 0x4e0811a1) \
  STEP(FI, a, b, c, d, 4, 6, 0xf7537e82) \
  STEP(FI, d, a, b, c, 11, 10, 0xbd3af235) \
  STEP(FI, c, d, a, b, 2, 15, 0x2ad7d2bb) \
  STEP(FI, b, c, d, a, 9, 21, 0xeb86d391)

constexpr size_t kFileBlockSize = size_t{1} << 20;

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

Md5::Md5(const std::array<uint32_t, 4>& chain, uint64_t length)
    : state_(chain), length_(length) {}

void Md5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
#define TIDE_MD5_STEP1(f, a, b, c, d, k, s, t) TIDE_MD5_##f(a, b, c, d, x[k], s, t);
  TIDE_MD5_STEPS(TIDE_MD5_STEP1)
#undef TIDE_MD5_STEP1
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::UpdateBlocks2(Md5& first, const uint8_t* first_data, Md5& second,
                        const uint8_t* second_data, size_t blocks) {
  first.length_ += uint64_t{blocks} * 64;
  second.length_ += uint64_t{blocks} * 64;
  uint32_t a1 = first.state_[0], b1 = first.state_[1], c1 = first.state_[2], d1 = first.state_[3];
  uint32_t a2 = second.state_[0], b2 = second.state_[1], c2 = second.state_[2], d2 = second.state_[3];
  for (; blocks != 0; --blocks, first_data += 64, second_data += 64) {
    uint32_t x1[16], x2[16];
    for (int i = 0; i < 16; ++i) {
      x1[i] = LoadLe32(first_data + 4 * i);
      x2[i] = LoadLe32(second_data + 4 * i);
    }
    const uint32_t sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
    const uint32_t sa2 = a2, sb2 = b2, sc2 = c2, sd2 = d2;
    // Two independent chains side by side: while one waits for its last
    // result the processor works on the other.
#define TIDE_MD5_STEP2(f, a, b, c, d, k, s, t) \
  TIDE_MD5_##f(a##1, b##1, c##1, d##1, x1[k], s, t);  \
  TIDE_MD5_##f(a##2, b##2, c##2, d##2, x2[k], s, t);
    TIDE_MD5_STEPS(TIDE_MD5_STEP2)
#undef TIDE_MD5_STEP2
    a1 += sa1; b1 += sb1; c1 += sc1; d1 += sd1;
    a2 += sa2; b2 += sb2; c2 += sc2; d2 += sd2;
  }
  first.state_ = {a1, b1, c1, d1};
  second.state_ = {a2, b2, c2, d2};
}

#undef TIDE_MD5_FF
#undef TIDE_MD5_FG
#undef TIDE_MD5_FH
#undef TIDE_MD5_FI
#undef TIDE_MD5_STEPS

void Md5::Update(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>(length_ % 64);
  length_ += size;
  if (used != 0) {
    const size_t take = std::min(size, 64 - used);
    std::memcpy(buffer_.data() + used, p, take);
    p += take;
    size -= take;
    if (used + take < 64) return;
    Transform(buffer_.data());
  }
  // Whole blocks straight from the caller's memory: no copy.
  for (; size >= 64; p += 64, size -= 64) Transform(p);
  if (size != 0) std::memcpy(buffer_.data(), p, size);
}

Md5::Digest Md5::Final() {
  const uint64_t bit_length = length_ * 8;
  uint8_t padding[72] = {0x80};
  const size_t used = static_cast<size_t>(length_ % 64);
  const size_t pad = (used < 56) ? 56 - used : 120 - used;
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bit_length >> (8 * i));
  Update(padding, pad);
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
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

namespace {

// The buffers of one set of lanes, together: small enough to stay in the
// processor's caches between the read that fills them and the hashing, and
// 64 KiB for each lane of the widest set, so that a large file is not read
// in small pieces.
constexpr size_t kLaneSetBytes = size_t{1} << 21;
// Up to this many busy lanes, a set hashes with the narrower kernel, whose
// messages each go faster (Md5LaneBlocks).
constexpr unsigned kNarrowLanes = 16;

// One lane of HashFilesInLanes: the file it hashes and its buffered bytes.
// Its chain value lives in the set's Md5LaneState, in the column of its slot.
struct Lane {
  uint64_t ticket = 0;
  os::InputFile input;
  uint8_t* buffer = nullptr;  // lane_bytes in the set's arena
  size_t capacity = 0;
  size_t pos = 0;
  size_t have = 0;
  uint64_t hashed = 0;  // bytes in the chain value so far

  bool active() const { return input.is_open(); }
  size_t WholeBlocks() const { return (have - pos) / 64; }

  // Makes at least one whole block available, unless the file ends first.
  void Refill() {
    if (input.at_end() || have - pos >= 64) return;
    const size_t rest = have - pos;
    std::memmove(buffer, buffer + pos, rest);
    pos = 0;
    have = rest;
    while (have < 64 && !input.at_end()) have += input.Read(buffer + have, capacity - have);
  }
  bool Finished() const { return input.at_end() && have - pos < 64; }
};

class LaneSet {
 public:
  explicit LaneSet(Md5Path path)
      : path_(path),
        count_(Md5LaneCount(path)),
        arena_(new uint8_t[kLaneSetBytes]) {
    const size_t lane_bytes = kLaneSetBytes / count_;
    for (unsigned i = 0; i < count_; ++i) {
      lanes_[i] = std::make_unique<Lane>();
      lanes_[i]->buffer = arena_.get() + i * lane_bytes;
      lanes_[i]->capacity = lane_bytes;
    }
  }

  void Run(const NextFileFn& next, const FileDoneFn& done) {
    bool more = true;  // false once `next` said no file will come
    for (;;) {
      // Give every idle lane a file; wait only when all are idle.
      for (unsigned i = 0; i < count_; ++i) {
        while (more && !lanes_[i]->active()) {
          uint64_t ticket = 0;
          FileToHash file;
          if (!next(active_ == 0, ticket, file)) {
            if (active_ == 0) more = false;
            break;
          }
          try {
            Start(i, ticket, std::move(file));
          } catch (...) {
            done(ticket, {}, std::current_exception());
          }
        }
      }
      if (active_ == 0) {
        if (!more) return;
        continue;
      }
      bool lane_freed = false;
      for (unsigned i = 0; i < count_; ++i) {
        Lane& lane = *lanes_[i];
        if (!lane.active()) continue;
        try {
          lane.Refill();
          if (lane.Finished()) {
            std::string digest = Finish(i);
            done(lane.ticket, std::move(digest), nullptr);
            lane_freed = true;
          }
        } catch (...) {
          Stop(i);
          done(lane.ticket, {}, std::current_exception());
          lane_freed = true;
        }
      }
      // A freed lane takes the next file first, so that the others never run
      // short-handed while work is waiting.
      if (lane_freed) continue;
      HashBuffered();
    }
  }

 private:
  void Start(unsigned i, uint64_t ticket, FileToHash file) {
    Lane& lane = *lanes_[i];
    lane.input.Open(std::move(file.path), file.listed_regular);
    lane.ticket = ticket;
    lane.pos = lane.have = 0;
    lane.hashed = 0;
    SetChain(i, Md5().Chain());
    ++active_;
  }

  void Stop(unsigned i) {
    lanes_[i]->input.Close();
    --active_;
  }

  std::string Finish(unsigned i) {
    Lane& lane = *lanes_[i];
    Md5 md5(GetChain(i), lane.hashed);
    md5.Update(lane.buffer + lane.pos, lane.have - lane.pos);
    Stop(i);
    return DigestToHex(md5.Final());
  }

  std::array<uint32_t, 4> GetChain(unsigned i) const {
    return {state_.word[0][i], state_.word[1][i], state_.word[2][i], state_.word[3][i]};
  }
  void SetChain(unsigned i, const std::array<uint32_t, 4>& chain) {
    for (int w = 0; w < 4; ++w) state_.word[w][i] = chain[w];
  }

  // Hashes the whole blocks every busy lane has in common, with the kernel
  // that carries that many lanes fastest: up to kNarrowLanes the narrower
  // one, and for one or two the scalar chains, which carry one message each
  // faster than a wide register does (the tail of a large file left alone).
  // The busy lanes are first gathered into the kernel's slots.
  void HashBuffered() {
    unsigned busy_count = 0, last_busy = 0;
    size_t blocks = SIZE_MAX;
    for (unsigned i = 0; i < count_; ++i) {
      if (!lanes_[i]->active()) continue;
      ++busy_count;
      last_busy = i;
      blocks = std::min(blocks, lanes_[i]->WholeBlocks());
    }
    if (busy_count == 1) {
      HashAlone(last_busy);
      return;
    }
    Md5Path path = path_;
    unsigned width = count_;
    if (busy_count <= 2 && count_ > 2) {
      path = Md5Path::kScalar;
      width = 2;
    } else if (busy_count <= kNarrowLanes && kNarrowLanes < count_) {
      width = kNarrowLanes;
    }
    if (last_busy >= width) Compact(width);
    const uint8_t* data[kMaxMd5Lanes];
    for (unsigned i = 0; i < width; ++i) {
      const Lane& lane = *lanes_[i];
      // An idle lane hashes its own buffer's bytes; its result is dropped.
      data[i] = lane.buffer + (lane.active() ? lane.pos : 0);
    }
    Md5LaneBlocks(path, state_, data, blocks, width);
    for (unsigned i = 0; i < width; ++i) {
      if (lanes_[i]->active()) Advance(*lanes_[i], blocks);
    }
  }

  // All whole blocks of the one busy lane, on one scalar chain.
  void HashAlone(unsigned i) {
    Lane& lane = *lanes_[i];
    const size_t blocks = lane.WholeBlocks();
    Md5 md5(GetChain(i), lane.hashed);
    md5.Update(lane.buffer + lane.pos, blocks * 64);
    SetChain(i, md5.Chain());
    Advance(lane, blocks);
  }

  // Moves the busy lanes of the slots from `width` on into idle slots below it.
  void Compact(unsigned width) {
    unsigned free_slot = 0;
    for (unsigned i = width; i < count_; ++i) {
      if (!lanes_[i]->active()) continue;
      while (lanes_[free_slot]->active()) ++free_slot;
      std::swap(lanes_[i], lanes_[free_slot]);
      for (int w = 0; w < 4; ++w) std::swap(state_.word[w][i], state_.word[w][free_slot]);
    }
  }

  static void Advance(Lane& lane, size_t blocks) {
    lane.pos += blocks * 64;
    lane.hashed += blocks * 64;
  }

  const Md5Path path_;
  const unsigned count_;
  std::unique_ptr<uint8_t[]> arena_;
  // By slot: slot i is column i of state_ and lane i of the kernels. A lane
  // moves to another slot with its chain value (Compact).
  std::unique_ptr<Lane> lanes_[kMaxMd5Lanes];
  Md5LaneState state_{};
  unsigned active_ = 0;
};

}  // namespace

std::string GetFileMD5(const std::filesystem::path& file) {
  os::InputFile input;
  input.Open(file, /*listed_regular=*/false);
  std::unique_ptr<uint8_t[]> block(new uint8_t[kFileBlockSize]);
  Md5 md5;
  while (!input.at_end()) md5.Update(block.get(), input.Read(block.get(), kFileBlockSize));
  return DigestToHex(md5.Final());
}

void HashFilesInLanes(const NextFileFn& next, const FileDoneFn& done) {
  // On the heap: its state is over-aligned, which a Windows stack is not.
  const auto lanes = std::make_unique<LaneSet>(CurrentMd5Path());
  lanes->Run(next, done);
}

}  // namespace tide
