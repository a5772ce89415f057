// Times GetFileMD5 over the files given on the command line (warm the page
// cache first), for comparison with `md5sum FILE...`.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/md5.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tide_md5_bench FILE...\n", stderr);
    return 2;
  }
  uintmax_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    const std::string digest = tide::GetFileMD5(argv[i]);
    bytes += std::filesystem::file_size(argv[i]);
    std::printf("%s  %s\n", digest.c_str(), argv[i]);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%.3f s, %.1f MB/s\n", seconds, bytes / seconds / 1e6);
  return 0;
}
