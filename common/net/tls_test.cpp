#include "common/net/tls.h"

#include <gtest/gtest.h>

#include <string>

namespace tide {
namespace {

constexpr char kCanonical[] =
    "ED:25:0A:C0:4F:B8:B2:0C:01:AD:28:C8:B1:4B:F1:72:"
    "99:1E:B4:B7:F2:28:9E:6F:2D:58:2B:E6:CE:D0:30:05";

TEST(NormalizeFingerprintTest, FormsOperatorsPaste) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {kCanonical, kCanonical},
      {"ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", kCanonical},
      {"sha256 Fingerprint=ED:25:0A:C0:4F:B8:B2:0C:01:AD:28:C8:B1:4B:F1:72:"
       "99:1E:B4:B7:F2:28:9E:6F:2D:58:2B:E6:CE:D0:30:05",
       kCanonical},
      {"SHA256:ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", kCanonical},
      {"", ""},
      {"ED:25", ""},  // too short
      {"ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced0300500", ""},  // too long
      {"xd250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", ""},
      {"ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005 ", ""},
      {"SHA1:ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NormalizeFingerprint(c.text), c.want);
  }
}

}  // namespace
}  // namespace tide
