// TLS for the FTP client's connections (explicit FTPS, RFC 4217). The FTP
// client asks for AUTH TLS itself; this layer only secures a connected
// socket: the control connection first, then each data connection, resuming
// the control connection's TLS session (servers such as vsftpd refuse a data
// connection that does not). One source file per backend implements it, from
// the platform's own TLS library: tls_openssl.cpp (OpenSSL) on Linux,
// tls_schannel.cpp (Schannel) on Windows. No TLS code of our own.
//
// Trust: without a pinned fingerprint the server's certificate must chain to
// the system's trust store and carry the host name (or address) the user
// named. With one, the certificate's SHA-256 fingerprint must equal it (for
// the self-signed certificates common on FTP servers); the chain is then not
// checked. Any other certificate fails the handshake with a reason a person
// can read. A TlsClient and its streams are used from one thread.
#ifndef TIDE_COMMON_NET_TLS_H_
#define TIDE_COMMON_NET_TLS_H_

#include <memory>
#include <string>

#include "common/net/stream.h"
#include "common/net/tls_options.h"

namespace tide {

class TlsClient {
 public:
  // Prepares TLS for the server reached as `host_name` (a name or a numeric
  // address: what the certificate must name when no fingerprint is pinned).
  // Throws FtpError when `options` holds a malformed fingerprint.
  TlsClient(const TlsOptions& options, const std::string& host_name);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The handshake on the control connection, once the server accepted AUTH
  // TLS. On success the returned stream owns `plain`; on failure FtpError
  // says why (certificate not trusted, name or fingerprint mismatch, no
  // common protocol) and `plain` is closed.
  std::unique_ptr<Stream> SecureControl(std::unique_ptr<Stream> plain);
  // The handshake on a data connection, offering the control connection's
  // session for resumption; the certificate is checked as for the control
  // connection. The TlsClient must outlive the stream. Failures as above.
  std::unique_ptr<Stream> SecureData(std::unique_ptr<Stream> plain);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tide

#endif  // TIDE_COMMON_NET_TLS_H_
