// Fuzz target: the FTP client reading replies a hostile server sends.
//
// The input is the server's side of one control connection: chunks split at
// the byte 0x1E. A scripted peer on a loopback socket sends the first chunk
// as the greeting and each next chunk after each command line it receives;
// when the chunks run out it ends the stream. The client logs in and runs
// the control-connection commands (PWD, CWD, MKD, SIZE, NOOP, queued NOOPs)
// as a run would. Data transfers are left out: the client would connect to
// whatever loopback port the input names.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/net/ftp_client.h"
#include "fuzz/fuzz_check.h"

namespace {

using std::chrono::milliseconds;

constexpr char kChunkEnd = '\x1e';
constexpr char kPassword[] = "pw-7f3a9c";
// When the peer cannot tell whether the client waits for more, it waits
// this long for the next command before it ends the stream.
constexpr int kCommandWaitMs = 100;

std::vector<std::string_view> SplitChunks(std::string_view input) {
  std::vector<std::string_view> chunks;
  while (true) {
    const size_t end = input.find(kChunkEnd);
    chunks.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return chunks;
    input.remove_prefix(end + 1);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a client that read `chunk` has a whole reply and waits for no more
// bytes: every line ends in LF and no multi-line reply is left open. (A
// line that is not a reply makes the client give up, so it counts too.)
bool EndsAtReplyBoundary(std::string_view chunk) {
  if (chunk.empty() || chunk.back() != '\n') return false;
  std::string_view open_code;
  while (!chunk.empty()) {
    const size_t end = chunk.find('\n');
    std::string_view line = chunk.substr(0, end);
    chunk.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!open_code.empty()) {
      if (line.substr(0, 3) == open_code && (line.size() == 3 || line[3] == ' ')) open_code = {};
      continue;
    }
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return true;
    if (line.size() > 3 && line[3] == '-') open_code = line.substr(0, 3);
  }
  return open_code.empty();
}

int Check(int result) {
  if (result < 0) {
    std::perror("ftp_reply_fuzzer");
    std::abort();
  }
  return result;
}

// One loopback listener for the whole process, on a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = Check(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    Check(listen(fd_, 4));
    socklen_t len = sizeof(addr);
    Check(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = ntohs(addr.sin_port);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Plays the chunks on one accepted connection, then resets it (no
// TIME_WAIT left behind, however many inputs run).
void PlayServer(int listen_fd, const std::vector<std::string_view>& chunks) {
  pollfd accept_poll{listen_fd, POLLIN, 0};
  if (poll(&accept_poll, 1, 5000) <= 0) return;  // the client never came
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;

  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  size_t next = 0;
  bool sending = true;
  std::string received;
  while (true) {
    if (sending && received.find('\n') != std::string::npos) {
      // One chunk answers each command line.
      const std::string_view command(received.data(), received.find('\n') + 1);
      TIDE_FUZZ_CHECK(command.size() >= 2 && command[command.size() - 2] == '\r');
      TIDE_FUZZ_CHECK(command.find_first_of(std::string_view("\0\r\n", 3)) == command.size() - 2);
      received.erase(0, command.size());
      if (next == chunks.size() || !send_all(chunks[next])) {
        sending = false;
        shutdown(fd, SHUT_WR);
        continue;
      }
      ++next;
      continue;
    }
    if (sending && next == 0) {
      if (!send_all(chunks[next++])) break;
      continue;
    }
    int wait_ms = 5000;
    if (sending && !EndsAtReplyBoundary(chunks[next - 1])) {
      sending = false;
      shutdown(fd, SHUT_WR);
    } else if (sending) {
      wait_ms = kCommandWaitMs;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready == 0 && sending) {
      sending = false;
      shutdown(fd, SHUT_WR);
      continue;
    }
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;  // the client closed the connection
    received.append(buffer, static_cast<size_t>(n));
  }
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(fd);
}

// TIDE_FUZZ_VERBOSE=1 shows what the client made of each reply.
void Trace(const char* step, const std::string& outcome) {
  static const bool verbose = std::getenv("TIDE_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "  %s: %s\n", step, outcome.c_str());
}

void CheckMessage(const tide::Error& e) {
  TIDE_FUZZ_CHECK(std::string_view(e.what()).find(kPassword) == std::string_view::npos);
}

void RunClient(int port) {
  tide::FtpClient client(milliseconds(3000));
  try {
    client.Connect("127.0.0.1:" + std::to_string(port), "fuzz", kPassword);
  } catch (const tide::Error& e) {
    Trace("connect", e.what());
    TIDE_FUZZ_CHECK(!client.Connected());
    CheckMessage(e);
    return;
  }
  // Each command as a run uses it; a refused one keeps the connection.
  Trace("connect", "ok");
  auto attempt = [&client](const char* step, auto&& command) {
    if (!client.Connected()) return;
    try {
      command();
      Trace(step, "ok");
    } catch (const tide::FtpError& e) {
      Trace(step, e.what());
      // The password is masked in every reply that becomes a message.
      CheckMessage(e);
      // A reply that was read and refused keeps the connection.
      if (e.reply_code() != 0) TIDE_FUZZ_CHECK(client.Connected());
    }
  };
  attempt("PWD", [&] {
    const std::string dir = client.Pwd();
    TIDE_FUZZ_CHECK(dir.find('"') == std::string::npos);
  });
  attempt("CWD", [&] { client.Cwd("/Prog/sub/"); });
  // Queued NOOPs: their replies are read by the next command that waits.
  attempt("queued NOOP", [&] { client.QueueNoop(); });
  attempt("queued NOOP", [&] { client.QueueNoop(); });
  attempt("MKD", [&] { client.Mkd("/Prog/new/"); });
  attempt("SIZE", [&] { TIDE_FUZZ_CHECK(client.Size("/Prog/sub/a.dll") >= -1); });
  attempt("queued NOOP", [&] { client.QueueNoop(); });
  attempt("pending replies", [&] { client.ReadPendingReplies(); });
  attempt("NOOP", [&] { client.Noop(); });
  client.Disconnect();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Listener listener;
  const std::vector<std::string_view> chunks =
      SplitChunks(std::string_view(reinterpret_cast<const char*>(data), size));
  std::thread server(PlayServer, listener.fd(), std::cref(chunks));
  RunClient(listener.port());
  server.join();
  return 0;
}
