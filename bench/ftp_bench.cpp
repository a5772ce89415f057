// Download and upload throughput of FtpClient against curl on the same
// loopback server (vsftpd by default, "--pyftpdlib" for the embedded one).
// Usage: ftp_bench [--size-mib N] [--rounds N] [--pyftpdlib]
// Prints seconds per transfer (best of the rounds) and curl's time divided
// by ours: 1.0 or more means the client is at least as fast as curl.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/ftp_client.h"
#include "tests/ftp_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts like a window would, without touching anything else.
class CountingObserver : public tide::TransferObserver {
 public:
  void WorkBegin(int64_t) override { ++begins; }
  void Work(int64_t count) override { last = count; ++steps; }
  void WorkEnd() override { ++ends; }
  int64_t last = 0, steps = 0, begins = 0, ends = 0;
};

double Best(int rounds, const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: curl\n");
    std::exit(1);
  }
}

void MakeFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  int rounds = 3;
  bool use_pyftpdlib = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--size-mib") && i + 1 < argc) size_mib = std::atoll(argv[++i]);
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--pyftpdlib")) use_pyftpdlib = true;
  }
  const int64_t size = size_mib << 20;

  std::unique_ptr<tide::test::FtpTestServer> server;
  if (use_pyftpdlib) {
    server = std::make_unique<tide::test::PyFtpServer>();
  } else {
    std::string why = tide::test::VsftpdServer::Unavailable();
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    server = std::make_unique<tide::test::VsftpdServer>();
  }
  tide::test::TempDir local;
  server->PutFile("big.bin", "");
  MakeFile(server->root() + "/big.bin", size);
  MakeFile(local.File("up.bin"), size);

  const std::string url = "ftp://" + server->host();
  // The password goes through a config file, not the command line.
  {
    std::ofstream config(local.File("curlrc"));
    config << "user = \"" << server->user() << ":" << server->password() << "\"\n";
  }
  const std::string curl = "curl -s -K " + local.File("curlrc") + " ";

  tide::FtpClient client;
  CountingObserver observer;
  client.SetObserver(&observer);
  client.Connect(server->host(), server->user(), server->password());

  // Rounds alternate between the two clients, so that a busy moment of the
  // machine does not fall on one of them only.
  double ours_down = 1e30, curl_down = 1e30, ours_up = 1e30, curl_up = 1e30;
  for (int i = 0; i < rounds; ++i) {
    ours_down = std::min(ours_down, Best(1, [&] {
      client.Download("big.bin", local.File("down.bin"), true, false);
    }));
    if (observer.last != size) {
      std::fprintf(stderr, "download short: %lld\n", (long long)observer.last);
    }
    curl_down = std::min(curl_down, Best(1, [&] {
      Shell(curl + "-o " + local.File("curl-down.bin") + " " + url + "/big.bin");
    }));
    ours_up = std::min(ours_up, Best(1, [&] {
      client.Upload(local.File("up.bin"), "up.bin");
    }));
    curl_up = std::min(curl_up, Best(1, [&] {
      Shell(curl + "-T " + local.File("up.bin") + " " + url + "/curl-up.bin");
    }));
  }

  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("server %s, %lld MiB, best of %d\n", server->name(), (long long)size_mib, rounds);
  std::printf("download: ours %.3f s (%.0f MiB/s), curl %.3f s, curl/ours %.2f\n", ours_down,
              mib / ours_down, curl_down, curl_down / ours_down);
  std::printf("upload:   ours %.3f s (%.0f MiB/s), curl %.3f s, curl/ours %.2f\n", ours_up,
              mib / ours_up, curl_up, curl_up / ours_up);
  return 0;
}
