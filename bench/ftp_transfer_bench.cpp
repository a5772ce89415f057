// One download or upload through FtpClient, for timing against curl on the
// same server:
//   TIDE_FTP_PASSWORD=... tide_ftp_transfer_bench download|upload HOST[:PORT] USER REMOTE LOCAL
// Prints the seconds and MB/s of the whole job (connect, login, transfer) on
// stderr. The password comes from the environment, never the command line.
// TIDE_FTP_TLS_FINGERPRINT=SHA256 makes it FTPS with that pinned certificate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "common/net/ftp_client.h"
#include "common/net/tls_options.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: tide_ftp_transfer_bench download|upload HOST[:PORT] USER REMOTE LOCAL\n"
               "(password in TIDE_FTP_PASSWORD)\n",
               stderr);
    return 2;
  }
  const std::string direction = argv[1];
  const char* password = std::getenv("TIDE_FTP_PASSWORD");
  if ((direction != "download" && direction != "upload") || !password) {
    std::fputs("tide_ftp_transfer_bench: need download|upload and TIDE_FTP_PASSWORD\n", stderr);
    return 2;
  }
  const std::string remote = argv[4];
  const std::string local = argv[5];
  try {
    const auto start = std::chrono::steady_clock::now();
    tide::FtpClient client;
    if (const char* pin = std::getenv("TIDE_FTP_TLS_FINGERPRINT")) {
      tide::TlsOptions tls;
      tls.fingerprint = pin;
      client.SetTls(tls);
    }
    client.Connect(argv[2], argv[3], password);
    if (direction == "download") {
      client.Download(remote, local, /*overwrite=*/true, /*resume=*/false);
    } else {
      client.Upload(local, remote);
    }
    client.Disconnect();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(std::filesystem::file_size(local));
    std::fprintf(stderr, "%.3f s, %.1f MB/s\n", seconds, bytes / seconds / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tide_ftp_transfer_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
