// A connected byte stream for the FTP client's control and data connections:
// a plain TCP socket (socket.h) or a TLS session over one (tls.h). The FTP
// client talks only to this interface, so the two are interchangeable. Calls
// block, bounded by the idle time-out of the socket underneath; failures and
// time-outs throw FtpError (reply code 0). Use from one thread at a time.
#ifndef TIDE_COMMON_NET_STREAM_H_
#define TIDE_COMMON_NET_STREAM_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>

namespace tide {

class Socket;

class Stream {
 public:
  virtual ~Stream() = default;

  // No progress for this long fails Receive and Send.
  virtual void SetIdleTimeout(std::chrono::milliseconds timeout) = 0;
  // Reads up to `size` bytes into `data`; 0 means the peer closed the stream.
  virtual size_t Receive(char* data, size_t size) = 0;
  // The same, waiting at most `wait` (not the idle time-out) for the first
  // byte; nullopt when nothing came in that time.
  virtual std::optional<size_t> ReceiveWithin(char* data, size_t size,
                                              std::chrono::milliseconds wait) = 0;
  // Sends all `size` bytes.
  virtual void Send(const char* data, size_t size) = 0;
  // Sends `size` bytes of `file` from its current position (moving it).
  // Returns the count sent: less than `size` only at the end of the file.
  virtual size_t SendFile(std::FILE* file, size_t size) = 0;
  // True when data (or the end of the stream) can be read within `wait`.
  virtual bool WaitReadable(std::chrono::milliseconds wait) = 0;
  // Tells the peer no more data follows (the end of an upload).
  virtual void ShutdownSend() = 0;

  // The TCP connection underneath (its peer, new connections to that peer).
  virtual Socket& tcp() = 0;
};

}  // namespace tide

#endif  // TIDE_COMMON_NET_STREAM_H_
