// InputFile: a file opened to be read once, start to end (what the MD5 code
// hashes). Reads go straight into the caller's buffer, and the file counts
// as ended once it gave exactly the bytes it held when opened, so that a
// small file costs one read rather than a read and a second one that finds
// its end. A file that shrinks or grows meanwhile is read to its real end.
#ifndef TIDE_COMMON_PLATFORM_INPUT_FILE_H_
#define TIDE_COMMON_PLATFORM_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace tide::os {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `file` for reading only, closing what was open before. Only a
  // regular file (or a link to one) is read: a FIFO or a device would block
  // or never end. `listed_regular` says a folder listing has just seen a
  // regular file, not a link, at that name, which spares a look at the name
  // before it is opened (the open file is checked all the same). Throws
  // IoError naming the file.
  void Open(std::filesystem::path file, bool listed_regular);
  bool is_open() const;
  void Close();

  // Reads at most `capacity` (> 0) bytes into `buffer` and returns how many.
  // Fewer than asked does not mean the end: at_end() does. Throws IoError
  // naming the file.
  size_t Read(uint8_t* buffer, size_t capacity);
  bool at_end() const { return at_end_; }

 private:
  std::filesystem::path file_;
  bool at_end_ = false;
#ifdef _WIN32
  std::FILE* stream_ = nullptr;
#else
  int fd_ = -1;
  uint64_t size_ = 0;  // when opened
  uint64_t got_ = 0;   // read so far
#endif
};

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_INPUT_FILE_H_
