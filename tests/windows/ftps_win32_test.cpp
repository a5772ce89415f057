// FTP over TLS through Schannel, in process under wine, against servers that
// with_ftps_servers.py starts on the Linux side: pyftpdlib requiring TLS on
// login and data with a self-signed certificate, and a plain server (which
// the driver checks never got the password).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base/errors.h"
#include "common/net/ftp_client.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"
#include "common/net/tls_options.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The error Connect throws with these TLS options, or "" when it connects.
std::string ConnectError(const std::string& host, const TlsOptions& tls) {
  FtpClient client;
  client.SetTls(tls);
  try {
    client.Connect(host, Env("TIDE_TEST_FTPS_USER"), Env("TIDE_TEST_FTPS_PASSWORD"));
  } catch (const FtpError& e) {
    EXPECT_FALSE(client.Connected());
    return e.what();
  }
  return "";
}

// Uploads and downloads over several data connections, each a TLS
// handshake of its own, with files larger than one TLS record.
TEST(FtpsWin32, PinnedSelfSignedCertificateCarriesTransfers) {
  ScopedTempDir local;
  const std::string one(300000, 'a');
  std::string two;
  for (int i = 0; i < 100000; ++i) two += std::to_string(i);
  WriteFileBytes(local.path() / "one", one);
  WriteFileBytes(local.path() / "two", two);

  FtpClient client;
  TlsOptions tls;
  tls.fingerprint = Env("TIDE_TEST_FTPS_FINGERPRINT");
  client.SetTls(tls);
  ASSERT_NO_THROW(client.Connect(Env("TIDE_TEST_FTPS_HOST"), Env("TIDE_TEST_FTPS_USER"),
                                 Env("TIDE_TEST_FTPS_PASSWORD")));
  client.Upload((local.path() / "one").string(), "one.bin");
  client.Upload((local.path() / "two").string(), "two.bin");
  EXPECT_EQ(client.Size("two.bin"), static_cast<int64_t>(two.size()));
  client.Download("one.bin", (local.path() / "one.back").string(), false, false, one.size());
  client.Download("two.bin", (local.path() / "two.back").string(), false, false, two.size());
  EXPECT_EQ(ReadFileBytes(local.path() / "one.back"), one);
  EXPECT_EQ(ReadFileBytes(local.path() / "two.back"), two);
  client.Noop();
  client.Disconnect();
}

TEST(FtpsWin32, UntrustedCertificatesAndPlainServersAreRefused) {
  const std::string tls_host = Env("TIDE_TEST_FTPS_HOST");
  TlsOptions wrong_pin;
  wrong_pin.fingerprint = std::string(64, '0');
  EXPECT_NE(ConnectError(tls_host, wrong_pin).find("not the pinned"), std::string::npos)
      << ConnectError(tls_host, wrong_pin);

  // Self-signed and not pinned: the system's trust store does not know it.
  TlsOptions trust_store;
  trust_store.required = true;
  const std::string untrusted = ConnectError(tls_host, trust_store);
  EXPECT_NE(untrusted.find("is not trusted"), std::string::npos) << untrusted;

  const std::string plain = ConnectError(Env("TIDE_TEST_PLAIN_HOST"), trust_store);
  EXPECT_NE(plain.find("refused AUTH TLS"), std::string::npos) << plain;
}

}  // namespace
}  // namespace tide
