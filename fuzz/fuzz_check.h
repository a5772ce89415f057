// Helpers shared by the fuzz targets: a checked property that aborts with a
// message (the fuzzer keeps the input), and a scratch file per process that
// targets reading files rewrite for each input.
#ifndef TIDE_FUZZ_FUZZ_CHECK_H_
#define TIDE_FUZZ_FUZZ_CHECK_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

// A file in memory for this process (no disk: rewriting a disk file for
// every input makes the file system flush it), named by a path that any
// file API opens.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name) {
    fd_ = memfd_create(name, MFD_CLOEXEC);
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~ScratchFile() { close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the file's content with `data`.
  const std::filesystem::path& Write(const char* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace tide::fuzz

#endif  // TIDE_FUZZ_FUZZ_CHECK_H_
