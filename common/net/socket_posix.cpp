/*
 * Carries the client's TCP traffic over POSIX sockets. A descriptor is non-blocking only while it
 * connects, so that poll can hold the attempt to a deadline; it is then switched to blocking and
 * handed to a Socket, which closes it. From there the kernel's send and receive time-outs bound
 * the transfer calls, and an expired one comes back as EAGAIN. The receive time-out is shared
 * state: a short wait changes it and the next plain receive puts the idle value back. Transfer
 * calls cut short by a signal check for an interruption before they go on.
 */
#include "common/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/base/errors.h"
#include "common/base/interruption.h"

namespace tide {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An IPv6 address gets brackets so that its colons stay apart from the port's: "::1" and 21 give
// "[::1]:21".
std::string Where(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

[[noreturn]] void ThrowErrno(const std::string& what, int error) {
  throw FtpError(what + ": " + std::strerror(error));
}

// Splits the milliseconds into the two fields of timeval: 1500 becomes 1 s and 500000 us. A zero
// timeval means no time limit to the kernel, not an immediate return.
void SetTimeouts(int fd, milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::string NumericAddress(const sockaddr* addr, socklen_t len) {
  char text[NI_MAXHOST] = {};
  if (getnameinfo(addr, len, text, sizeof(text), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return "";
  }
  return text;
}

// Connects `fd` (non-blocking) to `addr` before `deadline`; errno-style
// result, 0 on success.
int ConnectBefore(int fd, const sockaddr* addr, socklen_t len,
                  Clock::time_point deadline) {
  if (connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  // A signal restarts the poll with only the time still left, so repeated signals cannot stretch
  // the deadline.
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    // Writable only means the attempt has ended; SO_ERROR tells how, with 0 for a connection made.
    int error = 0;
    socklen_t error_len = sizeof(error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len);
    return error;
  }
}

}  // namespace

// Takes over the descriptor. The kernel's time-outs are set at once, so that they agree with the
// defaults of idle_timeout_ and receive_wait_.
Socket::Socket(intptr_t handle, std::string peer_address, bool ipv6)
    : handle_(handle), peer_address_(std::move(peer_address)), ipv6_(ipv6) {
  SetTimeouts(static_cast<int>(handle_), idle_timeout_);
}

Socket::~Socket() { close(static_cast<int>(handle_)); }

std::unique_ptr<Socket> Socket::Connect(const std::string& host, int port,
                                        milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME) {
    // Loopback-only machines have no configured address: try without.
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  }
  if (rc != 0) {
    throw FtpError("Cannot resolve " + host + ": " + gai_strerror(rc));
  }

  int last_error = ETIMEDOUT;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    // All addresses share one deadline: a silent first address can use it up, while one that
    // refuses at once leaves the rest of the time to the next. The error thrown at the end is that
    // of the last address tried.
    last_error = ConnectBefore(fd, a->ai_addr, a->ai_addrlen, deadline);
    if (last_error != 0) {
      close(fd);
      if (Clock::now() >= deadline) break;
      continue;
    }
    // The time-outs work only on a blocking socket; left non-blocking, an idle recv would return
    // EAGAIN at once and be reported as a time-out.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The address must be read before freeaddrinfo, which releases the list that `a` points into.
    std::string peer = NumericAddress(a->ai_addr, a->ai_addrlen);
    bool ipv6 = a->ai_family == AF_INET6;
    freeaddrinfo(found);
    return std::unique_ptr<Socket>(new Socket(fd, peer, ipv6));
  }
  freeaddrinfo(found);
  ThrowErrno("Cannot connect to " + Where(host, port), last_error);
}

std::unique_ptr<Socket> Socket::ConnectToPeer(int port,
                                              milliseconds timeout) const {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&peer),
                  &len) != 0) {
    Fail("Cannot connect to " + Where(peer_address_, port));
  }
  // Only the port is replaced, in network byte order; the address stays as the kernel reports it,
  // so no name is looked up again.
  if (peer.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(static_cast<uint16_t>(port));
  }
  int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ThrowErrno("socket", errno);
  int error = ConnectBefore(fd, reinterpret_cast<sockaddr*>(&peer), len,
                            Clock::now() + timeout);
  if (error != 0) {
    close(fd);
    ThrowErrno("Cannot connect to " + Where(peer_address_, port), error);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto data = std::unique_ptr<Socket>(new Socket(fd, peer_address_, ipv6_));
  // The constructor set the default of 60000 ms; the new connection takes over this one's limit
  // instead.
  data->SetIdleTimeout(idle_timeout_);
  return data;
}

void Socket::SetIdleTimeout(milliseconds timeout) {
  idle_timeout_ = timeout;
  // receive_wait_ must mirror what the kernel holds, since Receive and ReceiveWithin skip
  // setsockopt on the strength of it.
  receive_wait_ = timeout;
  SetTimeouts(static_cast<int>(handle_), timeout);
}

void Socket::Fail(const std::string& what) const {
  // Saved first, because building the message may change errno.
  int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    throw FtpError("Connection to " + peer_address_ + " timed out: nothing for " +
                   std::to_string(idle_timeout_.count()) + " ms");
  }
  ThrowErrno(what + " (" + peer_address_ + ")", error);
}

size_t Socket::Receive(char* data, size_t size) {
  // An earlier ReceiveWithin may have left its own wait in the kernel.
  if (receive_wait_ != idle_timeout_) SetIdleTimeout(idle_timeout_);
  while (true) {
    ssize_t n = recv(static_cast<int>(handle_), data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) Fail("Receive failed");
    ThrowIfInterrupted();
  }
}

// With 60000 ms set, a first wait of 200 ms costs a setsockopt and further waits of 200 ms cost
// none, until Receive restores 60000. A wait of zero or less leaves the kernel's value and
// receive_wait_ alone.
std::optional<size_t> Socket::ReceiveWithin(char* data, size_t size,
                                            milliseconds wait) {
  const int fd = static_cast<int>(handle_);
  int flags = 0;
  if (wait.count() <= 0) {
    flags = MSG_DONTWAIT;  // a receive time-out of 0 would wait for ever
  } else if (wait != receive_wait_) {
    // Callers repeat the same wait while a transfer runs well, so this is
    // rare: a busy transfer costs one blocking call per block.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    receive_wait_ = wait;
  }
  while (true) {
    ssize_t n = recv(fd, data, size, flags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) {
      ThrowIfInterrupted();
      continue;
    }
    // Nothing arrived in time, which is not a failure here; a returned 0 still means the peer
    // closed.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    Fail("Receive failed");
  }
}

// A stop signal ends a blocked send early (EINTR, or a part sent): going
// back to wait would keep the operator waiting for a stalled peer, up to
// the idle time-out.
void Socket::Send(const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process.
    ssize_t n = send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EINTR) Fail("Send failed");
      ThrowIfInterrupted();
      continue;
    }
    data += n;
    size -= static_cast<size_t>(n);
    if (size > 0) ThrowIfInterrupted();
  }
}

size_t Socket::SendFile(std::FILE* file, size_t size) {
  const int fd = fileno(file);
  size_t sent = 0;
  while (sent < size) {
    // The null offset makes sendfile read from the descriptor's own position and advance it, so
    // each round continues where the last one stopped.
    ssize_t n = sendfile(static_cast<int>(handle_), fd, nullptr, size - sent);
    if (n < 0) {
      if (errno == EINTR) {
        ThrowIfInterrupted();
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS) break;  // fall back below
      Fail("Send failed");
    }
    if (n == 0) return sent;
    sent += static_cast<size_t>(n);
    if (sent < size) ThrowIfInterrupted();  // as in Send
  }
  // sendfile refused the file: copy instead.
  char buffer[32768];
  // `sent` carries on from the loop above. For 70000 bytes with none sent yet, the blocks are
  // 32768, 32768 and 4464.
  while (sent < size) {
    size_t want = std::min(sizeof(buffer), size - sent);
    size_t got = std::fread(buffer, 1, want, file);
    if (got == 0) break;
    Send(buffer, got);
    sent += got;
  }
  return sent;
}

bool Socket::WaitReadable(milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    // Clamped at 0 because poll takes a negative time-out as waiting for ever; a wait of 0 thus
    // still checks once.
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Closes the sending direction only, so what the peer still sends can be received.
void Socket::ShutdownSend() { shutdown(static_cast<int>(handle_), SHUT_WR); }

}  // namespace tide
