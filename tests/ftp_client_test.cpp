// FtpClient's connections that fail before any server answers: a refused
// port and host texts that name no port or no address. The cases against
// real and scripted servers are in ftp_client_posix_test.cpp.
#include "common/net/ftp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/base/errors.h"
#include "tests/support/unused_port.h"

namespace tide {
namespace {

TEST(FtpClientConnectTest, RefusedPortAndBadHosts) {
  FtpClient client;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.Connect("127.0.0.1:" + std::to_string(test::UnusedPort()), "u", "p"),
               FtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(client.Connected());
  for (const char* host : {"", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x", "[::1"}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(client.Connect(host, "u", "p"), FtpError);
  }
}

}  // namespace
}  // namespace tide
