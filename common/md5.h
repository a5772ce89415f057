// MD5 (RFC 1321) of byte streams and files. Md5 is a plain value type: use
// one per thread.
#ifndef TIDE_COMMON_MD5_H_
#define TIDE_COMMON_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tide {

class Md5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  Md5();
  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // Ends the message and returns its digest; the object is reset afterwards.
  Digest Final();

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

}  // namespace tide

#endif  // TIDE_COMMON_MD5_H_
