// A bsdiff-style diff whose three streams (control, difference, extra) are
// compressed with zstd instead of bzip2: a prototype for the patch
// benchmark, to weigh against zstd's own --patch-from. It makes the patch in
// memory, applies it again to prove it, and prints the compressed sizes.
//
// usage: bsdiff_zstd OLD NEW [LEVEL]
// prints: streams BYTES one_frame BYTES (control difference extra as three
// frames with a 24-byte header, and the three streams in one frame).
//
// Built by bench/patches.sh with g++ against libdivsufsort and libzstd; not
// part of the product.
#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int64_t MatchLength(const uint8_t* a, int64_t a_size, const uint8_t* b, int64_t b_size) {
  int64_t i = 0;
  while (i < a_size && i < b_size && a[i] == b[i]) ++i;
  return i;
}

// The longest match of new[0..] among the old file's suffixes between
// suffix array entries lo and hi; its start in the old file goes to *pos.
int64_t Search(const std::vector<saidx_t>& sa, const Bytes& old, const uint8_t* nw,
               int64_t nw_size, int64_t lo, int64_t hi, int64_t* pos) {
  const int64_t old_size = static_cast<int64_t>(old.size());
  while (hi - lo >= 2) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int64_t at = sa[mid];
    const int64_t n = std::min(old_size - at, nw_size);
    if (std::memcmp(old.data() + at, nw, n) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const int64_t x = MatchLength(old.data() + sa[lo], old_size - sa[lo], nw, nw_size);
  const int64_t y = MatchLength(old.data() + sa[hi], old_size - sa[hi], nw, nw_size);
  if (x > y) {
    *pos = sa[lo];
    return x;
  }
  *pos = sa[hi];
  return y;
}

struct Patch {
  std::vector<int64_t> control;  // triples: diff length, extra length, old seek
  Bytes difference;
  Bytes extra;
};

// How far the match before `scan` reaches forwards from last_scan (in the
// new file) and last_pos (in the old): the length where matching bytes
// outnumber the others the most.
int64_t ExtendForward(const Bytes& old, const Bytes& nw, int64_t last_scan, int64_t last_pos,
                      int64_t scan) {
  int64_t s = 0, best = 0, len = 0;
  for (int64_t i = 0; last_scan + i < scan && last_pos + i < static_cast<int64_t>(old.size());) {
    if (old[last_pos + i] == nw[last_scan + i]) ++s;
    ++i;
    if (s * 2 - i > best * 2 - len) {
      best = s;
      len = i;
    }
  }
  return len;
}

// The same backwards from the next match at scan (new) and pos (old).
int64_t ExtendBackward(const Bytes& old, const Bytes& nw, int64_t last_scan, int64_t scan,
                       int64_t pos) {
  if (scan >= static_cast<int64_t>(nw.size())) return 0;
  int64_t s = 0, best = 0, len = 0;
  for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
    if (old[pos - i] == nw[scan - i]) ++s;
    if (s * 2 - i > best * 2 - len) {
      best = s;
      len = i;
    }
  }
  return len;
}

// Where the two extensions overlap, the split that matches the most bytes.
void SplitOverlap(const Bytes& old, const Bytes& nw, int64_t last_scan, int64_t last_pos,
                  int64_t scan, int64_t pos, int64_t* len_forward, int64_t* len_back) {
  if (last_scan + *len_forward <= scan - *len_back) return;
  const int64_t overlap = (last_scan + *len_forward) - (scan - *len_back);
  int64_t s = 0, best = 0, len_split = 0;
  for (int64_t i = 0; i < overlap; ++i) {
    if (nw[last_scan + *len_forward - overlap + i] == old[last_pos + *len_forward - overlap + i]) ++s;
    if (nw[scan - *len_back + i] == old[pos - *len_back + i]) --s;
    if (s > best) {
      best = s;
      len_split = i + 1;
    }
  }
  *len_forward += len_split - overlap;
  *len_back -= len_split;
}

// The scan of the bsdiff paper: approximate matches extended forwards and
// backwards, their byte differences in one stream, unmatched bytes in another.
Patch Diff(const Bytes& old, const Bytes& nw) {
  const int64_t old_size = static_cast<int64_t>(old.size());
  const int64_t new_size = static_cast<int64_t>(nw.size());
  std::vector<saidx_t> sa(old.size());
  if (divsufsort(old.data(), sa.data(), static_cast<saidx_t>(old.size())) != 0) {
    std::fprintf(stderr, "divsufsort failed\n");
    std::exit(1);
  }
  Patch patch;
  int64_t scan = 0, len = 0, pos = 0, last_scan = 0, last_pos = 0, last_offset = 0;
  while (scan < new_size) {
    int64_t old_score = 0;
    for (int64_t scsc = scan += len; scan < new_size; ++scan) {
      len = Search(sa, old, nw.data() + scan, new_size - scan, 0, old_size - 1, &pos);
      for (; scsc < scan + len; ++scsc) {
        if (scsc + last_offset < old_size && old[scsc + last_offset] == nw[scsc]) ++old_score;
      }
      if ((len == old_score && len != 0) || len > old_score + 8) break;
      if (scan + last_offset < old_size && old[scan + last_offset] == nw[scan]) --old_score;
    }
    if (len == old_score && scan != new_size) continue;

    int64_t len_forward = ExtendForward(old, nw, last_scan, last_pos, scan);
    int64_t len_back = ExtendBackward(old, nw, last_scan, scan, pos);
    SplitOverlap(old, nw, last_scan, last_pos, scan, pos, &len_forward, &len_back);
    for (int64_t i = 0; i < len_forward; ++i) {
      patch.difference.push_back(static_cast<uint8_t>(nw[last_scan + i] - old[last_pos + i]));
    }
    const int64_t extra_len = (scan - len_back) - (last_scan + len_forward);
    patch.extra.insert(patch.extra.end(), nw.begin() + last_scan + len_forward,
                       nw.begin() + last_scan + len_forward + extra_len);
    patch.control.push_back(len_forward);
    patch.control.push_back(extra_len);
    patch.control.push_back((pos - len_back) - (last_pos + len_forward));
    last_scan = scan - len_back;
    last_pos = pos - len_back;
    last_offset = pos - scan;
  }
  return patch;
}

Bytes Apply(const Bytes& old, const Patch& patch) {
  Bytes out;
  size_t d = 0, e = 0;
  int64_t old_pos = 0;
  for (size_t c = 0; c + 2 < patch.control.size(); c += 3) {
    for (int64_t i = 0; i < patch.control[c]; ++i, ++d) {
      const uint8_t base = (old_pos + i >= 0 && old_pos + i < static_cast<int64_t>(old.size()))
                               ? old[old_pos + i] : 0;
      out.push_back(static_cast<uint8_t>(base + patch.difference[d]));
    }
    old_pos += patch.control[c];
    out.insert(out.end(), patch.extra.begin() + e, patch.extra.begin() + e + patch.control[c + 1]);
    e += patch.control[c + 1];
    old_pos += patch.control[c + 2];
  }
  return out;
}

size_t Compressed(const void* data, size_t size, int level) {
  Bytes out(ZSTD_compressBound(size));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data, size);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) {
    std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(n));
    std::exit(1);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bsdiff_zstd OLD NEW [LEVEL]\n");
    return 2;
  }
  const int level = argc > 3 ? std::atoi(argv[3]) : 19;
  const Bytes old = ReadAll(argv[1]);
  const Bytes nw = ReadAll(argv[2]);
  const Patch patch = Diff(old, nw);
  if (Apply(old, patch) != nw) {
    std::fprintf(stderr, "the patch does not rebuild the new file\n");
    return 1;
  }
  const size_t control_bytes = patch.control.size() * sizeof(int64_t);
  const size_t streams = 24 + Compressed(patch.control.data(), control_bytes, level) +
                         Compressed(patch.difference.data(), patch.difference.size(), level) +
                         Compressed(patch.extra.data(), patch.extra.size(), level);
  Bytes all(reinterpret_cast<const uint8_t*>(patch.control.data()),
            reinterpret_cast<const uint8_t*>(patch.control.data()) + control_bytes);
  all.insert(all.end(), patch.difference.begin(), patch.difference.end());
  all.insert(all.end(), patch.extra.begin(), patch.extra.end());
  std::printf("streams %zu one_frame %zu\n", streams, 24 + Compressed(all.data(), all.size(), level));
  return 0;
}
