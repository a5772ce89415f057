// SHA-256 digests and Ed25519 signatures, from libgcrypt on every platform.
// Nothing here is hand-made cryptography: this file only moves bytes in and
// out of the library. Every function may be called from any thread; the
// library is initialised once, on first use.
#ifndef TIDE_COMMON_BASE_CRYPTO_H_
#define TIDE_COMMON_BASE_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tide {

using Sha256Digest = std::array<uint8_t, 32>;
using Ed25519Seed = std::array<uint8_t, 32>;       // the secret key
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// SHA-256 of a byte stream fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // Ends the stream; the object must not be used afterwards.
  Sha256Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest Sha256Of(std::string_view bytes);
// The digest of the whole file, streamed in large blocks. Throws IoError
// naming the file when it cannot be opened or read.
Sha256Digest Sha256OfFile(const std::filesystem::path& file);

// Lower-case hexadecimal, two digits per byte, first byte first.
std::string ToHex(const uint8_t* data, size_t size);
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  return ToHex(bytes.data(), N);
}
// Exactly 2 * N lower-case hexadecimal digits; nothing on any other text.
template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view text);

struct Ed25519KeyPair {
  Ed25519Seed seed;
  Ed25519PublicKey public_key;
};
// A new key pair from the library's strongest random source.
Ed25519KeyPair GenerateEd25519KeyPair();
// The public key that belongs to `seed`.
Ed25519PublicKey Ed25519PublicKeyOf(const Ed25519Seed& seed);
// libgcrypt takes the message as one S-expression value and aborts the
// process (it does not fail) on large ones; a message is kept far below
// that. Sign a digest of anything longer.
inline constexpr size_t kMaxSignedMessageBytes = 4096;

// The Ed25519 (RFC 8032) signature of `message`. Throws Error when the
// library fails or `message` is longer than kMaxSignedMessageBytes.
Ed25519Signature Ed25519Sign(const Ed25519Seed& seed, std::string_view message);
// True only when `signature` is a valid signature of `message` by `key`.
// A few keys that no key generation makes (see crypto.cpp) verify nothing;
// neither does a message longer than kMaxSignedMessageBytes.
bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature);

}  // namespace tide

#endif  // TIDE_COMMON_BASE_CRYPTO_H_
