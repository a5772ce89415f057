// MD5 (RFC 1321) of byte streams and files. Md5 is a plain value type: use
// one per thread.
#ifndef TIDE_COMMON_RELEASE_MD5_H_
#define TIDE_COMMON_RELEASE_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tide {

class Md5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  Md5();
  // Resumes a message at a block boundary: `chain` is its chain value (A, B,
  // C, D) after the first `length` bytes, a multiple of 64.
  Md5(const std::array<uint32_t, 4>& chain, uint64_t length);
  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // Ends the message and returns its digest; the object is reset afterwards.
  Digest Final();

  // Feeds `blocks` whole 64-byte blocks to each of two digests at once: two
  // independent chains keep the processor busier than one. Both must stand
  // at a block boundary (a multiple of 64 bytes fed so far).
  static void UpdateBlocks2(Md5& first, const uint8_t* first_data, Md5& second,
                            const uint8_t* second_data, size_t blocks);

  // The chain value so far; the message's digest only once Final padded it.
  // Meaningful at a block boundary, where it resumes the message (above).
  std::array<uint32_t, 4> Chain() const { return state_; }

 private:
  void Transform(const uint8_t block[64]);
  std::array<uint32_t, 4> state_;
  uint64_t length_ = 0;  // bytes fed so far
  std::array<uint8_t, 64> buffer_;
};

// 32 upper-case hexadecimal digits, high nibble first.
std::string DigestToHex(const Md5::Digest& digest);

// The digest of the whole file as 32 upper-case hex digits. The file is
// streamed in large blocks and opened for reading only. Throws IoError naming
// the file when it cannot be opened or read.
std::string GetFileMD5(const std::filesystem::path& file);

// Hashes many files on the calling thread, several side by side in the
// lanes of CurrentMd5Path() (md5_lanes.h), each exactly as GetFileMD5 does:
// a lane that finishes its file takes the next at once. `next(wait)` hands out the next file and a
// ticket for it; it returns false when there is none (with `wait` false it
// must not block; with `wait` true false means no more files will come).
// `done` gets each ticket with its digest, or with the IoError that stopped
// its file; files finish in any order.
struct FileToHash {
  std::filesystem::path path;
  // A folder listing has just seen a regular file, not a link, at `path`:
  // it need not be looked at before it is opened (see os::InputFile::Open).
  bool listed_regular = false;
};
using NextFileFn = std::function<bool(bool wait, uint64_t& ticket, FileToHash& file)>;
using FileDoneFn = std::function<void(uint64_t ticket, std::string digest, std::exception_ptr error)>;
void HashFilesInLanes(const NextFileFn& next, const FileDoneFn& done);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_MD5_H_
