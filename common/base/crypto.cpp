#include "common/base/crypto.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/base/errors.h"
#include "common/base/system_random.h"
#include "common/base/text.h"

namespace tide {
namespace {

// Files are hashed in blocks of 1,048,576 bytes, so memory use does not grow with the file.
constexpr size_t kFileBlock = 1 << 20;

// libgcrypt must be told once, before any other call, that the program is
// ready. Secure memory is left off: it needs locked pages (root, or a raised
// limit) and would print warnings; the secret key lives in ordinary memory
// for the short time a run signs.
void InitLibrary() {
  // A second thread that arrives during the first call waits until the setup is complete, so none
  // can use a half-prepared library.
  static std::once_flag once;
  std::call_once(once, [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      std::fputs("libgcrypt is older than the one this program was built with\n",
                 stderr);
      std::abort();
    }
    // Has to come before INITIALIZATION_FINISHED, after which this setting can no longer be
    // chosen.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

[[noreturn]] void Fail(const char* what, gcry_error_t error) {
  throw Error(std::string(what) + ": " + gcry_strerror(error));
}

// Owns one S-expression.
class Sexp {
 public:
  Sexp() = default;
  ~Sexp() { gcry_sexp_release(sexp_); }
  // Copies are forbidden because two owners would release the same expression twice.
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  // For the library to store a new expression in. Use it on an empty object only, since an
  // expression already held would be overwritten and leaked.
  gcry_sexp_t* out() { return &sexp_; }
  gcry_sexp_t get() const { return sexp_; }

  // The data of the first sub-list named `token`, e.g. (q #..#); empty when
  // there is none.
  std::string Token(const char* token) const {
    Sexp found;
    *found.out() = gcry_sexp_find_token(sexp_, token, 0);
    if (found.get() == nullptr) return {};
    size_t length = 0;
    // Element 1 is the value after the name. The pointer leads into found and has no terminator,
    // so the bytes are copied by length before found is released.
    const char* data = gcry_sexp_nth_data(found.get(), 1, &length);
    return data ? std::string(data, length) : std::string();
  }

 private:
  gcry_sexp_t sexp_ = nullptr;
};

void BuildPrivateKey(Sexp& key, const Ed25519Seed& seed) {
  const gcry_error_t error = gcry_sexp_build(
      key.out(), nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
      static_cast<int>(seed.size()), seed.data());
  if (error) Fail("cannot build the Ed25519 key", error);
}

// The format takes the length as an int. The cast holds because both callers refuse a message
// above kMaxSignedMessageBytes first.
void BuildMessage(Sexp& data, std::string_view message) {
  const gcry_error_t error = gcry_sexp_build(
      data.out(), nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
      static_cast<int>(message.size()), message.data());
  if (error) Fail("cannot build the message to sign", error);
}

// The library may give a point as 32 bytes or with the 0x40 prefix of its
// compact form.
bool CopyPoint(const std::string& point, Ed25519PublicKey& out) {
  std::string_view bytes(point);
  // 33 bytes that begin with 0x40 become 32; 33 bytes with another first byte stay as they are and
  // fail the size test below.
  if (bytes.size() == 33 && static_cast<uint8_t>(bytes[0]) == 0x40) bytes.remove_prefix(1);
  if (bytes.size() != out.size()) return false;
  std::memcpy(out.data(), bytes.data(), out.size());
  return true;
}

// libgcrypt 1.10 aborts the process (it does not fail) when it verifies with
// a public key whose encoding has its last 8 bytes zero, or with the point
// (0, -1). Neither comes out of key generation except with negligible
// chance; such a key is refused before the library sees it.
bool LibraryTakesPublicKey(const Ed25519PublicKey& key) {
  bool high_zero = true;
  // Looks at bytes 24 to 31; a single non-zero byte among them is enough to pass this test.
  for (size_t i = 24; i < key.size(); ++i) high_zero = high_zero && key[i] == 0;
  if (high_zero) return false;
  // The point (0, -1) as its little-endian y: 0xec first, 0xff in bytes 1 to 30 and 0x7f last.
  Ed25519PublicKey minus_one;
  minus_one.fill(0xff);
  minus_one[0] = 0xec;
  minus_one[31] = 0x7f;
  return key != minus_one;
}

// Takes lower-case digits only, as ToHex writes them; -1 marks any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

struct Sha256::Impl {
  gcry_md_hd_t handle = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  InitLibrary();
  const gcry_error_t error = gcry_md_open(&impl_->handle, GCRY_MD_SHA256, 0);
  if (error) Fail("cannot start SHA-256", error);
}

Sha256::~Sha256() { gcry_md_close(impl_->handle); }

void Sha256::Update(const void* data, size_t size) {
  gcry_md_write(impl_->handle, data, size);
}

// Reading the digest closes the calculation, so no Update may follow. The bytes belong to the
// handle and are copied out before it goes away.
Sha256Digest Sha256::Final() {
  Sha256Digest digest;
  std::memcpy(digest.data(), gcry_md_read(impl_->handle, GCRY_MD_SHA256), digest.size());
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Final();
}

Sha256Digest Sha256OfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw IoError("cannot open " + text::FromPath(file));
  Sha256 sha;
  std::vector<char> block(kFileBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read is usually short, and gcount tells how much of the block is new: 2,500,000
    // bytes arrive as 1,048,576, 1,048,576 and 402,848.
    sha.Update(block.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop, so only bad() tells a real read error, after which the
  // digest would cover just part of the file.
  if (in.bad()) throw IoError("cannot read " + text::FromPath(file));
  return sha.Final();
}

std::string ToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 15];
  }
  return text;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view text) {
  // The exact length is required before any character is indexed. Each pair then gives one byte:
  // "a5" is 10 << 4 | 5, which is 165.
  if (text.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> bytes;
  for (size_t i = 0; i < N; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}
// The template body is in this source file, so other files can link only against the sizes
// instantiated here.
template std::optional<std::array<uint8_t, 32>> FromHex<32>(std::string_view);
template std::optional<std::array<uint8_t, 64>> FromHex<64>(std::string_view);

Ed25519KeyPair GenerateEd25519KeyPair() {
  InitLibrary();
  Ed25519KeyPair pair;
  // The seed comes from the system, not from libgcrypt's generator: on
  // Windows that one first polls disks, the registry's performance data and
  // the network statistics, and under wine several such polls at once
  // never return.
  FillWithSystemRandom(pair.seed.data(), pair.seed.size());
  pair.public_key = Ed25519PublicKeyOf(pair.seed);
  return pair;
}

Ed25519PublicKey Ed25519PublicKeyOf(const Ed25519Seed& seed) {
  InitLibrary();
  Sexp key;
  BuildPrivateKey(key, seed);
  gcry_ctx_t context = nullptr;
  gcry_error_t error = gcry_mpi_ec_new(&context, key.get(), nullptr);
  if (error) Fail("cannot load the Ed25519 key", error);
  Sexp public_key;
  error = gcry_pubkey_get_sexp(public_key.out(), GCRY_PK_GET_PUBKEY, context);
  // Released before the error is tested, because Fail throws and nothing else owns the context.
  gcry_ctx_release(context);
  if (error) Fail("cannot derive the Ed25519 public key", error);
  Ed25519PublicKey out;
  if (!CopyPoint(public_key.Token("q"), out)) {
    throw Error("cannot derive the Ed25519 public key: unexpected form");
  }
  return out;
}

Ed25519Signature Ed25519Sign(const Ed25519Seed& seed, std::string_view message) {
  InitLibrary();
  if (message.size() > kMaxSignedMessageBytes) throw Error("cannot sign: message too long");
  Sexp key;
  BuildPrivateKey(key, seed);
  Sexp data;
  BuildMessage(data, message);
  Sexp signature;
  const gcry_error_t error = gcry_pk_sign(signature.out(), data.get(), key.get());
  if (error) Fail("cannot sign", error);
  const std::string r = signature.Token("r");
  const std::string s = signature.Token("s");
  // The sizes are checked before the fixed copies of 32 bytes; r fills the first half of the
  // signature and s the second.
  if (r.size() != 32 || s.size() != 32) throw Error("cannot sign: unexpected signature form");
  Ed25519Signature out;
  std::memcpy(out.data(), r.data(), 32);
  std::memcpy(out.data() + 32, s.data(), 32);
  return out;
}

bool Ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature) {
  InitLibrary();
  // Comes before the key is given to the library, and bounds the message length for the cast in
  // BuildMessage.
  if (!LibraryTakesPublicKey(key) || message.size() > kMaxSignedMessageBytes) return false;
  Sexp public_key;
  if (gcry_sexp_build(public_key.out(), nullptr,
                      "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(key.size()), key.data())) {
    return false;
  }
  Sexp data;
  BuildMessage(data, message);
  Sexp sig;
  if (gcry_sexp_build(sig.out(), nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32,
                      signature.data(), 32, signature.data() + 32)) {
    return false;
  }
  // Every non-zero result counts as not verified, be it a wrong signature or an error inside the
  // library.
  return gcry_pk_verify(sig.get(), data.get(), public_key.get()) == 0;
}

}  // namespace tide
