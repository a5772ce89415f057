// Helpers shared by the fuzz targets: a checked property that aborts with a
// message (the fuzzer keeps the input), and a scratch file per process that
// targets reading files from disk rewrite for each input.
#ifndef TIDE_FUZZ_FUZZ_CHECK_H_
#define TIDE_FUZZ_FUZZ_CHECK_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tide::fuzz {

// Like assert, but also in release builds and with the broken property named.
#define TIDE_FUZZ_CHECK(condition)                                              \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                                 \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// A file in the system's temporary folder, unique to this process and
// removed when the process ends normally.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name) {
    path_ = std::filesystem::temp_directory_path() /
            ("tide_fuzz_" + std::to_string(getpid()) + "_" + std::string(name));
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // Replaces the file's content with `data`.
  const std::filesystem::path& Write(const char* data, size_t size) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return path_;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tide::fuzz

#endif  // TIDE_FUZZ_FUZZ_CHECK_H_
