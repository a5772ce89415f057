/*
 * Plays the server's side of one FTP conversation, following a script the test supplies. The
 * constructor listens at once; its thread then accepts a single connection and runs the script on
 * a ScriptedSession, which sends replies, checks commands and opens data connections. An exception
 * from the script ends the session and is kept as the failure text. failure() and commands() join
 * the thread first, so they block until the script is over. For a download, a script calls
 * Passive, AcceptData, SendData and CloseData in that order.
 */
#include "tests/support/scripted_ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tide::test {
namespace {

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("scripted server: " + what);
}

// A listening socket on loopback; its port goes to `port`.
int Listen(bool ipv6, int* port) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  if (fd < 0 || bind(fd, addr, len) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, addr, &len) != 0) {
    // Saved first, since close may change errno.
    int error = errno;
    if (fd >= 0) close(fd);
    throw Failure(std::string("listen: ") + std::strerror(error));
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// Accepts one connection within 10 s.
int AcceptWithin(int listener) {
  pollfd p{listener, POLLIN, 0};
  // Without this limit, a client that does not connect would keep Join waiting forever.
  if (poll(&p, 1, 10000) != 1) throw Failure("no connection came");
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw Failure(std::string("accept: ") + std::strerror(errno));
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a client's hang-up into an error here instead of a SIGPIPE that would end
    // the test program. As send may take only part of the bytes, the loop goes on from `sent`.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw Failure(std::string("send: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

// ---- ScriptedSession --------------------------------------------------------

ScriptedSession::ScriptedSession(int control_fd, bool ipv6)
    : control_(control_fd), ipv6_(ipv6) {}

// Leaves control_ open: the server's thread closes it once the session is gone.
ScriptedSession::~ScriptedSession() {
  CloseData();
  if (listener_ >= 0) close(listener_);
}

void ScriptedSession::Reply(const std::string& text) {
  SendAll(control_, text + "\r\n");
}

void ScriptedSession::SendRaw(const std::string& bytes) { SendAll(control_, bytes); }

std::string ScriptedSession::Command() {
  while (true) {
    // One recv may bring several commands or part of one, so the rest waits in unread_. From "USER
    // a\r\nPA" this returns "USER a" and keeps "PA" for the next call.
    size_t end = unread_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = unread_.substr(0, end);
      unread_.erase(0, end + 2);
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
      return line;
    }
    char buf[4096];
    ssize_t n = recv(control_, buf, sizeof(buf), 0);
    // A closed or failed connection gives an empty string, which is not recorded as a command.
    if (n <= 0) return "";
    unread_.append(buf, static_cast<size_t>(n));
  }
}

void ScriptedSession::Expect(const std::string& prefix, const std::string& reply) {
  std::string command = Command();
  // Only the beginning has to match, so "USER " accepts any name. The empty string from a closed
  // connection fails every non-empty prefix.
  if (command.compare(0, prefix.size(), prefix) != 0) {
    throw Failure("expected " + prefix + ", got \"" + command + "\"");
  }
  if (!reply.empty()) Reply(reply);
}

void ScriptedSession::Login() {
  Reply("220 scripted server");
  Expect("USER ", "331 password please");
  Expect("PASS ", "230 logged in");
  Expect("TYPE I", "200 binary");
  Expect("SYST", "215 UNIX Type: L8");
}

void ScriptedSession::Passive(const std::string& address, bool pasv_only) {
  if (listener_ >= 0) close(listener_);
  int port = 0;
  // Listens before the reply names the port, so a client that connects at once is queued until
  // AcceptData.
  listener_ = Listen(ipv6_, &port);
  if (ipv6_ && !pasv_only) {
    Expect("EPSV", "229 Entering Extended Passive Mode (|||" +
                       std::to_string(port) + "|)");
  } else {
    // PASV carries the port as two numbers, high byte first: 50000 becomes 195,80, as 195 * 256 +
    // 80 = 50000. `address` must already have commas in place of dots.
    Expect("PASV", "227 Entering Passive Mode (" + address + "," +
                       std::to_string(port / 256) + "," +
                       std::to_string(port % 256) + ")");
  }
}

void ScriptedSession::AcceptData() {
  if (listener_ < 0) throw Failure("no passive port");
  data_ = AcceptWithin(listener_);
}

void ScriptedSession::SendData(const std::string& bytes) { SendAll(data_, bytes); }

void ScriptedSession::CloseData() {
  if (data_ >= 0) close(data_);
  data_ = -1;
}

void ScriptedSession::WaitForClose(std::chrono::milliseconds limit) {
  pollfd p{control_, POLLIN, 0};
  char buf[256];
  // Discards what still arrives. The limit applies to each wait, not to their sum, and running out
  // of time returns without an error.
  while (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
    if (recv(control_, buf, sizeof(buf), 0) <= 0) return;
  }
}

std::vector<std::string> ScriptedSession::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// ---- ScriptedFtpServer ------------------------------------------------------

ScriptedFtpServer::ScriptedFtpServer(Script script, bool ipv6)
    : listener_(Listen(ipv6, &port_)), ipv6_(ipv6) {
  thread_ = std::thread([this, script = std::move(script)] {
    std::vector<std::string> commands;
    std::string failure;
    try {
      int fd = AcceptWithin(listener_);
      session_fd_ = fd;
      {
        ScriptedSession session(fd, ipv6_);
        // Caught inside the session's scope, so the commands received up to a failure are still
        // collected below.
        try {
          script(session);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        commands = session.commands();
      }
      // Cleared before the close, so a destructor that loads it later cannot shut down a
      // descriptor number already in use again.
      session_fd_ = -1;
      close(fd);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    commands_ = commands;
  });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  // Before a client has connected this is -1, and Join then waits until AcceptWithin gets a
  // connection or gives up.
  int fd = session_fd_.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);  // ends a script waiting for input
  Join();
  // Closed only after the join, because the thread accepts on it.
  close(listener_);
}

void ScriptedFtpServer::Join() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedFtpServer::host() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::string ScriptedFtpServer::failure() {
  Join();
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::vector<std::string> ScriptedFtpServer::commands() {
  Join();
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

}  // namespace tide::test
