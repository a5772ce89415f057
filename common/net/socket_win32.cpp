// Windows (Winsock) implementation of the FTP client's TCP stream.
#include "common/net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/base/errors.h"
#include "common/base/text.h"

namespace tide {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Winsock is started once for the process and left running until it ends.
void StartWinsock() {
  // Both threads that race to connect first return with Winsock started: call_once holds the later
  // one until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string Where(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

// Winsock codes, including those GetAddrInfoW returns, are Windows system error codes, so the
// system category can describe them.
std::string Message(int error) {
  return text::ErrorMessage(std::error_code(error, std::system_category()));
}

[[noreturn]] void ThrowWsa(const std::string& what, int error) {
  throw FtpError(what + ": " + Message(error));
}

SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }

void SetTimeouts(SOCKET s, milliseconds timeout) {
  // Winsock takes a time-out of 0 as no limit, so 0 or a negative value is raised to 1 ms.
  const DWORD ms = static_cast<DWORD>(std::max<int64_t>(timeout.count(), 1));
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}

void SetBlocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
}

std::string NumericAddress(const sockaddr* addr, int len) {
  char text[NI_MAXHOST] = {};
  if (getnameinfo(addr, static_cast<socklen_t>(len), text, sizeof(text), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return "";
  }
  return text;
}

// Connects `s` (non-blocking) to `addr` before `deadline`; 0 on success,
// else a Winsock error code.
int ConnectBefore(SOCKET s, const sockaddr* addr, int len, Clock::time_point deadline) {
  if (connect(s, addr, len) == 0) return 0;
  const int error = WSAGetLastError();
  // WSAEWOULDBLOCK is Winsock's sign that a non-blocking connect is under way; another code means
  // it failed at once.
  if (error != WSAEWOULDBLOCK) return error;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return WSAETIMEDOUT;
  WSAPOLLFD p{s, POLLWRNORM, 0};
  const int r = WSAPoll(&p, 1, static_cast<INT>(left.count()));
  if (r < 0) return WSAGetLastError();
  if (r == 0) return WSAETIMEDOUT;
  int so_error = 0;
  int so_len = sizeof(so_error);
  getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len);
  // An error or hang-up event without a stored error still means there is no connection. Returning
  // 0 would hand the caller a dead socket.
  if (so_error == 0 && (p.revents & (POLLERR | POLLHUP))) return WSAECONNREFUSED;
  return so_error;
}

}  // namespace

Socket::Socket(intptr_t handle, std::string peer_address, bool ipv6)
    : handle_(handle), peer_address_(std::move(peer_address)), ipv6_(ipv6) {
  SetTimeouts(AsSocket(handle_), idle_timeout_);
}

Socket::~Socket() { closesocket(AsSocket(handle_)); }

// Tries the resolved addresses in order until one connects, with one deadline for the attempts. A
// socket that fails is closed here; one that connects passes to the Socket returned, which closes
// it.
std::unique_ptr<Socket> Socket::Connect(const std::string& host, int port,
                                        milliseconds timeout) {
  StartWinsock();
  const auto deadline = Clock::now() + timeout;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  const int rc = GetAddrInfoW(text::ToWide(host).c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw FtpError("Cannot resolve " + host + ": " + Message(rc));

  int last_error = WSAETIMEDOUT;
  for (ADDRINFOW* a = found; a; a = a->ai_next) {
    // The no-inherit flag keeps child processes from getting a copy of the handle, which would
    // hold the connection open after this process closed it.
    SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_error = WSAGetLastError();
      continue;
    }
    SetBlocking(s, false);
    last_error = ConnectBefore(s, a->ai_addr, static_cast<int>(a->ai_addrlen), deadline);
    if (last_error != 0) {
      closesocket(s);
      // Once the deadline has passed, further addresses have no time left; the error of the last
      // attempt goes into the message.
      if (Clock::now() >= deadline) break;
      continue;
    }
    // Non-blocking mode serves the timed connect alone. Receive and Send rely on blocking calls
    // limited by the socket's time-outs, and Fail would report WSAEWOULDBLOCK as a time-out.
    SetBlocking(s, true);
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    // Must come before FreeAddrInfoW, since `a` points into the list it frees; the address family
    // is read out first for the same reason.
    std::string peer = NumericAddress(a->ai_addr, static_cast<int>(a->ai_addrlen));
    const bool ipv6 = a->ai_family == AF_INET6;
    FreeAddrInfoW(found);
    return std::unique_ptr<Socket>(new Socket(static_cast<intptr_t>(s), peer, ipv6));
  }
  FreeAddrInfoW(found);
  ThrowWsa("Cannot connect to " + Where(host, port), last_error);
}

std::unique_ptr<Socket> Socket::ConnectToPeer(int port, milliseconds timeout) const {
  sockaddr_storage peer{};
  int len = sizeof(peer);
  // Asks Winsock for the binary peer address instead of parsing peer_address_, so nothing is
  // resolved again and an IPv6 scope is kept. The port alone is overwritten below.
  if (getpeername(AsSocket(handle_), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    Fail("Cannot connect to " + Where(peer_address_, port));
  }
  if (peer.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(static_cast<u_short>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(static_cast<u_short>(port));
  }
  SOCKET s = WSASocketW(peer.ss_family, SOCK_STREAM, 0, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) ThrowWsa("socket", WSAGetLastError());
  SetBlocking(s, false);
  const int error = ConnectBefore(s, reinterpret_cast<sockaddr*>(&peer), len,
                                  Clock::now() + timeout);
  if (error != 0) {
    closesocket(s);
    ThrowWsa("Cannot connect to " + Where(peer_address_, port), error);
  }
  SetBlocking(s, true);
  auto data = std::unique_ptr<Socket>(new Socket(static_cast<intptr_t>(s), peer_address_, ipv6_));
  // Replaces the constructor's 60000 ms with the limit in force on this socket.
  data->SetIdleTimeout(idle_timeout_);
  return data;
}

void Socket::SetIdleTimeout(milliseconds timeout) {
  idle_timeout_ = timeout;
  // Receive and Send share this limit. ReceiveWithin waits by polling and does not alter it, so
  // Receive has nothing to restore.
  SetTimeouts(AsSocket(handle_), timeout);
}

void Socket::Fail(const std::string& what) const {
  // Read before the strings are built, because later system calls may replace the thread's last
  // error.
  const int error = WSAGetLastError();
  if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) {
    throw FtpError("Connection to " + peer_address_ + " timed out: nothing for " +
                   std::to_string(idle_timeout_.count()) + " ms");
  }
  ThrowWsa(what + " (" + peer_address_ + ")", error);
}

size_t Socket::Receive(char* data, size_t size) {
  // recv takes an int, and a size of 3 GiB would turn negative in one. The cap of 1 GiB merely
  // gives a shorter read, which callers must expect anyway.
  const int want = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int n = recv(AsSocket(handle_), data, want, 0);
  if (n < 0) Fail("Receive failed");
  return static_cast<size_t>(n);
}

std::optional<size_t> Socket::ReceiveWithin(char* data, size_t size, milliseconds wait) {
  // Readiness first: a receive time-out on a Winsock socket leaves the
  // socket in an undefined state, so it cannot serve as the short wait.
  WSAPOLLFD p{AsSocket(handle_), POLLRDNORM, 0};
  // A negative time-out would make WSAPoll wait without limit, so the wait is held at 0 or more. A
  // closed or broken connection also counts as ready, and Receive then returns 0 or throws.
  const int r = WSAPoll(&p, 1, static_cast<INT>(std::max<int64_t>(wait.count(), 0)));
  if (r < 0) Fail("Receive failed");
  if (r == 0) return std::nullopt;
  return Receive(data, size);
}

void Socket::Send(const char* data, size_t size) {
  while (size > 0) {
    // The same int limit as in Receive; here the loop sends what remains, so 3 GiB take at least
    // three rounds.
    const int want = static_cast<int>(std::min<size_t>(size, 1 << 30));
    const int n = send(AsSocket(handle_), data, want, 0);
    if (n < 0) Fail("Send failed");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

size_t Socket::SendFile(std::FILE* file, size_t size) {
  // Plain copies: TransmitFile would need the file's own handle and
  // overlapped bookkeeping for little gain at these sizes.
  static constexpr size_t kBuffer = 256 * 1024;
  // On the heap, because 256 KiB would take a large part of a thread's stack.
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  size_t sent = 0;
  while (sent < size) {
    // The last block is cut to what is still owed, so the file is not read past `size`: 600000
    // bytes go as 262144, 262144 and 75712.
    const size_t want = std::min(kBuffer, size - sent);
    const size_t got = std::fread(buffer.get(), 1, want, file);
    if (got == 0) break;
    Send(buffer.get(), got);
    sent += got;
  }
  return sent;
}

bool Socket::WaitReadable(milliseconds wait) {
  WSAPOLLFD p{AsSocket(handle_), POLLRDNORM, 0};
  // A wait of 0 just looks at the present state. A failed poll gives a negative result and so
  // counts as not readable.
  const int r = WSAPoll(&p, 1, static_cast<INT>(std::max<int64_t>(wait.count(), 0)));
  return r > 0;
}

// Closes the sending direction alone: the peer reads the end of the stream, while this side can
// still receive.
void Socket::ShutdownSend() { shutdown(AsSocket(handle_), SD_SEND); }

}  // namespace tide
