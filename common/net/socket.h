// A connected TCP stream for the FTP client: blocking calls bounded by an
// idle time-out, IPv4 and IPv6. The plain form of Stream (stream.h). One
// source file per platform implements it (socket_posix.cpp, socket_win32.cpp).
// A socket is used from one thread at a time.
// Failures and time-outs throw FtpError (reply code 0) naming the peer.
#ifndef TIDE_COMMON_NET_SOCKET_H_
#define TIDE_COMMON_NET_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/net/stream.h"

namespace tide {

class Socket : public Stream {
 public:
  // Resolves `host` (a name or a numeric address) and connects to the first
  // address that answers, all within `timeout`.
  static std::unique_ptr<Socket> Connect(const std::string& host, int port,
                                         std::chrono::milliseconds timeout);
  // Connects to this socket's peer address (not a name) at another port.
  std::unique_ptr<Socket> ConnectToPeer(int port,
                                        std::chrono::milliseconds timeout) const;

  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // No progress for this long fails Receive and Send.
  void SetIdleTimeout(std::chrono::milliseconds timeout) override;

  // Reads up to `size` bytes into `data`; 0 means the peer closed the stream.
  size_t Receive(char* data, size_t size) override;
  // The same, waiting at most `wait` (not the idle time-out) for the first
  // byte; nullopt when nothing came in that time. Cheapest when called with
  // the same `wait` again and again.
  std::optional<size_t> ReceiveWithin(char* data, size_t size,
                                      std::chrono::milliseconds wait) override;
  // Sends all `size` bytes.
  void Send(const char* data, size_t size) override;
  // Sends `size` bytes of `file` from its current position (moving it),
  // without copying them through this process where the system allows.
  // Returns the count sent: less than `size` only at the end of the file.
  size_t SendFile(std::FILE* file, size_t size) override;
  // True when data (or the end of the stream) can be read within `wait`.
  bool WaitReadable(std::chrono::milliseconds wait) override;
  // Tells the peer no more data follows (the end of an upload).
  void ShutdownSend() override;

  // The peer's numeric address ("127.0.0.1", "::1").
  const std::string& peer_address() const { return peer_address_; }
  bool ipv6() const { return ipv6_; }
  Socket& tcp() override { return *this; }

 private:
  Socket(intptr_t handle, std::string peer_address, bool ipv6);
  [[noreturn]] void Fail(const std::string& what) const;

  intptr_t handle_;
  std::string peer_address_;
  bool ipv6_;
  std::chrono::milliseconds idle_timeout_{60000};
  std::chrono::milliseconds receive_wait_{60000};  // the receive time-out set
};

}  // namespace tide

#endif  // TIDE_COMMON_NET_SOCKET_H_
