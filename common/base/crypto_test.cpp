/*
 * Checks the digest, hex and signature wrappers against published vectors and against inputs they
 * must refuse. Expected values stay as hex text: ToHex turns results into text to compare, while
 * FromHex and Bytes turn vectors back into arguments. The Ed25519 cases after the vectors use
 * freshly generated keys, so they test how calls relate rather than fixed bytes.
 */
#include "common/base/crypto.h"

#include <string>

#include <gtest/gtest.h>

#include "common/base/errors.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

using test::ScopedTempDir;

// Decodes hex whose length is known only at run time, where FromHex needs its size at compile
// time. "72" gives the one byte 0x72 and empty text an empty message; an unpaired last digit is
// dropped.
std::string Bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Sha256Test, KnownDigestsOfBytesAndFiles) {
  struct Case { std::string input; const char* want; };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(ToHex(Sha256Of(c.input)), c.want);
    EXPECT_EQ(ToHex(Sha256OfFile(dir.Write("f", c.input))), c.want);
  }
}

// RFC 8032, section 7.1, tests 1 and 2: our wrapper speaks standard Ed25519.
TEST(Ed25519Test, RfcVectors) {
  struct Case { const char* seed; const char* public_key; const char* message; const char* signature; };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.public_key);
    // The dereference relies on the vector having exactly 64 lower-case digits, since FromHex
    // gives nothing on other text.
    const Ed25519Seed seed = *FromHex<32>(c.seed);
    const std::string message = Bytes(c.message);
    EXPECT_EQ(ToHex(Ed25519PublicKeyOf(seed)), c.public_key);
    const Ed25519Signature signature = Ed25519Sign(seed, message);
    // Ed25519 signing is deterministic, so the result can be compared with fixed text.
    EXPECT_EQ(ToHex(signature), c.signature);
    EXPECT_TRUE(Ed25519Verify(*FromHex<32>(c.public_key), message, signature));
  }
}

TEST(Ed25519Test, OnlyTheRightKeyMessageAndSignatureVerify) {
  const Ed25519KeyPair pair = GenerateEd25519KeyPair();
  const Ed25519KeyPair other = GenerateEd25519KeyPair();
  EXPECT_NE(pair.seed, other.seed);
  const Ed25519Signature signature = Ed25519Sign(pair.seed, "release 2");
  EXPECT_TRUE(Ed25519Verify(pair.public_key, "release 2", signature));
  EXPECT_FALSE(Ed25519Verify(other.public_key, "release 2", signature));
  EXPECT_FALSE(Ed25519Verify(pair.public_key, "release 3", signature));
  Ed25519Signature flipped = signature;
  // Byte 40 lies in the second 32-byte half of the signature, the scalar S; the R half stays
  // intact.
  flipped[40] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pair.public_key, "release 2", flipped));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKey{}, "release 2", signature));
}

// Past a few dozen KiB the library would abort the process; a long message
// is refused instead, at every size up to far beyond that.
TEST(Ed25519Test, LongMessagesAreRefusedNotFatal) {
  const Ed25519KeyPair pair = GenerateEd25519KeyPair();
  // The limit itself is still accepted; the loop below starts one byte past it, at 4097.
  const std::string longest(kMaxSignedMessageBytes, 'm');
  EXPECT_TRUE(Ed25519Verify(pair.public_key, longest, Ed25519Sign(pair.seed, longest)));
  for (size_t size : {kMaxSignedMessageBytes + 1, size_t{65 * 1024}, size_t{8 << 20}}) {
    SCOPED_TRACE(size);
    const std::string message(size, 'm');
    EXPECT_FALSE(Ed25519Verify(pair.public_key, message, Ed25519Signature{}));
    EXPECT_THROW(Ed25519Sign(pair.seed, message), Error);
  }
}

TEST(HexTest, OnlyExactLowerCaseDigits) {
  EXPECT_EQ(ToHex(*FromHex<32>(std::string(64, 'a'))), std::string(64, 'a'));
  EXPECT_FALSE(FromHex<32>(std::string(63, 'a')));
  // 66 digits make 33 whole bytes, so this is refused for its length, not for an unpaired digit.
  EXPECT_FALSE(FromHex<32>(std::string(66, 'a')));
  EXPECT_FALSE(FromHex<32>(std::string(64, 'A')));
  // The length is right here; only the "g" at index 62 is wrong, so the check has to reach the
  // last byte.
  EXPECT_FALSE(FromHex<32>(std::string(62, 'a') + "g0"));
}

}  // namespace
}  // namespace tide
