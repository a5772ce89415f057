// For the TLS backends only (tls_openssl.cpp, tls_schannel.cpp): what both
// share, defined once in tls.cpp. A backend does only what its library alone
// can do (the handshake, the records, the trust store) and hands the rest
// here: the pinned fingerprint, the pin check over the certificate's DER
// bytes, the upload of a file, and the texts of the failures both report,
// so that the two fail with the same words. Same threading as tls.h.
#ifndef TIDE_COMMON_NET_TLS_BACKEND_H_
#define TIDE_COMMON_NET_TLS_BACKEND_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/net/stream.h"
#include "common/net/tls_options.h"

namespace tide::tls {

// The canonical form of the fingerprint `options` pins, or empty when it
// pins none. Throws FtpError when that fingerprint is malformed.
std::string PinnedFingerprint(const TlsOptions& options);

// The pin check: the SHA-256 of `der` (the certificate the server sent, in
// DER; empty when it sent none) must equal `fingerprint` (canonical).
// Otherwise throws FtpError naming `host` and both fingerprints.
void CheckPin(std::string_view der, const std::string& fingerprint, const std::string& host);

// A backend's TLS stream. SendFile reads the file a block at a time into
// one buffer, made on the first upload, and hands each block to Send.
class TlsStreamBase : public Stream {
 public:
  size_t SendFile(std::FILE* file, size_t size) final;

 protected:
  // `file_block`: the bytes read from a file per Send.
  explicit TlsStreamBase(size_t file_block) : file_block_(file_block) {}

 private:
  size_t file_block_;
  std::vector<char> buffer_;
};

// How much and how long the end of an upload reads what the server still
// sends (DrainUntilClosed; the OpenSSL backend reads through its library
// within the same bounds).
inline constexpr size_t kDrainBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kDrainTime{5000};

// After the close_notify of an upload: reads and drops what the server still
// sends on `transport` (TLS 1.3 session tickets, its close_notify) until it
// closes the connection. Closing a socket with unread bytes resets the
// connection, and the server can lose the end of the upload. At most
// `max_bytes` and `max_time`: a server that keeps sending cannot hold the
// upload's end. Never throws.
void DrainUntilClosed(Stream& transport, size_t max_bytes = kDrainBytes,
                      std::chrono::milliseconds max_time = kDrainTime);

// The failures both backends report. `host` is the name the user gave,
// `peer` the address of the connection, `reason` the library's own text.
FtpError NoCertificate(const std::string& host);
FtpError NotTrusted(const std::string& host, const std::string& reason);
FtpError HandshakeFailed(const std::string& host, const std::string& reason);
FtpError ClosedDuringHandshake(const std::string& host);
FtpError SendFailed(const std::string& peer, const std::string& reason);
FtpError ReceiveFailed(const std::string& peer, const std::string& reason);
// The end of the TCP stream before close_notify: an attacker on the path
// could have cut the data short, so it is never taken as the end.
FtpError ClosedWithoutCloseNotify(const std::string& peer);

}  // namespace tide::tls

#endif  // TIDE_COMMON_NET_TLS_BACKEND_H_
