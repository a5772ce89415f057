// The hashing speed of each MD5 path this processor has, on data already in
// the processor's cache (no file reads): the ceiling the file hashing works
// under. Prints one line per path: lanes, MB/s per second of processor
// time (so other work on a busy machine does not count against it).
//   tide_md5_lanes_bench [SECONDS_PER_PATH]
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/release/md5_lanes.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  constexpr size_t kLaneBytes = 32 * 1024;  // all lanes together stay in L2
  std::vector<uint8_t> data(kLaneBytes * tide::kMaxMd5Lanes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  const uint8_t* lanes[tide::kMaxMd5Lanes];
  for (unsigned i = 0; i < tide::kMaxMd5Lanes; ++i) lanes[i] = data.data() + i * kLaneBytes;
  for (const tide::Md5Path path : tide::AvailableMd5Paths()) {
    tide::Md5LaneState state{};
    const unsigned count = tide::Md5LaneCount(path);
    size_t bytes = 0;
    const std::clock_t start = std::clock();
    double elapsed = 0;
    while (elapsed < seconds) {
      tide::Md5LaneBlocks(path, state, lanes, kLaneBytes / 64);
      bytes += kLaneBytes * count;
      elapsed = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    }
    std::printf("%-7s %2u lanes  %6.0f MB/s\n", tide::Md5PathName(path), count,
                static_cast<double>(bytes) / elapsed / 1e6);
  }
  return 0;
}
