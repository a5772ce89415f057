// tls.h over OpenSSL. OpenSSL reads and writes through a BIO of our own that
// calls the plain stream underneath, so the socket's idle time-out and its
// error messages hold for TLS too; a failure thrown there is kept and
// rethrown once OpenSSL returns.
#include "common/net/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "common/base/errors.h"
#include "common/net/socket.h"
#include "common/net/tls_backend.h"

namespace tide {
namespace {

using std::chrono::milliseconds;

// Bytes of a file read per TLS write when uploading.
constexpr size_t kFileBlock = 65536;

// The texts of OpenSSL's error queue, which is emptied.
std::string TakeErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no reason given" : text;
}

// The DER bytes of `certificate`; empty when there is none.
std::string DerOf(X509* certificate) {
  if (!certificate) return {};
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

bool IsNumericAddress(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  if (!address) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

// The TLS connection over one plain stream. Reads and writes block; the BIO
// below turns them into calls of that stream.
class TlsStream : public tls::TlsStreamBase {
 public:
  TlsStream(std::unique_ptr<Stream> transport, SSL_CTX* context)
      : TlsStreamBase(kFileBlock), transport_(std::move(transport)), ssl_(SSL_new(context)) {
    if (!ssl_) throw FtpError("TLS: " + TakeErrors());
    BIO* bio = BIO_new(Method());
    if (!bio) {
      SSL_free(ssl_);
      throw FtpError("TLS: " + TakeErrors());
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
  }

  ~TlsStream() override {
    // Answer the peer's close_notify (the end of a download) as TLS asks;
    // the peer may be gone already, so failures do not matter.
    if (SSL_get_shutdown(ssl_) == SSL_RECEIVED_SHUTDOWN) {
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    ERR_clear_error();
  }

  SSL* ssl() { return ssl_; }

  // Runs the client handshake; on failure throws FtpError naming `host`.
  void Handshake(const std::string& host) {
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) return;
    RethrowSocketFailure();
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw tls::NotTrusted(host, X509_verify_cert_error_string(verify));
    }
    if (peer_closed_) {
      ERR_clear_error();
      throw tls::ClosedDuringHandshake(host);
    }
    throw tls::HandshakeFailed(host, TakeErrors());
  }

  void SetIdleTimeout(milliseconds timeout) override { transport_->SetIdleTimeout(timeout); }

  size_t Receive(char* data, size_t size) override {
    if (broken_) std::rethrow_exception(broken_);
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, data, size, &got) == 1) return got;
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
    std::rethrow_exception(ReadFailure());
  }

  std::optional<size_t> ReceiveWithin(char* data, size_t size, milliseconds wait) override {
    // Bytes that are only a TLS record without data (a session ticket) do
    // not count: WaitReadable looks through them.
    if (!WaitReadable(wait)) return std::nullopt;
    return Receive(data, size);
  }

  void Send(const char* data, size_t size) override {
    if (broken_) std::rethrow_exception(broken_);
    while (size > 0) {
      ERR_clear_error();
      size_t sent = 0;
      if (SSL_write_ex(ssl_, data, size, &sent) != 1) {
        RethrowSocketFailure();
        throw tls::SendFailed(transport_->tcp().peer_address(), TakeErrors());
      }
      data += sent;
      size -= sent;
    }
  }

  bool WaitReadable(milliseconds wait) override {
    using Clock = std::chrono::steady_clock;
    // SSL_has_pending: bytes OpenSSL already read ahead from the socket,
    // which the socket itself no longer shows.
    if (broken_ || SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) ||
        (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)) {
      return true;
    }
    const auto deadline = Clock::now() + wait;
    while (true) {
      const auto left =
          std::max(milliseconds(0),
                   std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      if (!transport_->WaitReadable(left)) return false;
      // Bytes arrived, but they may be a TLS record without data (a session
      // ticket): peek without blocking to tell.
      ERR_clear_error();
      probing_ = true;
      char c;
      size_t got = 0;
      const int ok = SSL_peek_ex(ssl_, &c, 1, &got);
      probing_ = false;
      if (ok == 1) return true;
      const int error = SSL_get_error(ssl_, 0);
      if (error == SSL_ERROR_WANT_READ && !socket_failure_) continue;
      // Kept for the next read, which reports it.
      if (error != SSL_ERROR_ZERO_RETURN) broken_ = ReadFailure();
      return true;
    }
  }

  void ShutdownSend() override {
    // close_notify tells the server the upload ended here, not on an
    // attacker's forged end of stream. Failures show in the final reply.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    socket_failure_ = nullptr;
    transport_->ShutdownSend();
    // The server may have sent records we never read (TLS 1.3 session
    // tickets). Closing a socket with unread bytes resets the connection,
    // and the server can lose the end of the upload: read up to its close.
    // Through OpenSSL, since such a ticket is the one the next data
    // connection resumes; within the bounds of DrainUntilClosed, so that a
    // server that keeps sending cannot hold the upload's end.
    drain_until_ = std::chrono::steady_clock::now() + tls::kDrainTime;
    drain_left_ = tls::kDrainBytes;
    draining_ = true;
    char scratch[4096];
    size_t got = 0;
    while (SSL_read_ex(ssl_, scratch, sizeof(scratch), &got) == 1) {
    }
    draining_ = false;
    ERR_clear_error();
    socket_failure_ = nullptr;
  }

  Socket& tcp() override { return transport_->tcp(); }

 private:
  static TlsStream& Of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, size_t size, size_t* written) {
    TlsStream& self = Of(bio);
    BIO_clear_retry_flags(bio);
    try {
      self.transport_->Send(data, size);
    } catch (...) {
      self.socket_failure_ = std::current_exception();
      return 0;
    }
    *written = size;
    return 1;
  }

  static int Read(BIO* bio, char* data, size_t size, size_t* read) {
    TlsStream& self = Of(bio);
    BIO_clear_retry_flags(bio);
    if (self.probing_ && !self.transport_->WaitReadable(milliseconds(0))) {
      BIO_set_retry_read(bio);
      return 0;
    }
    try {
      size_t n = 0;
      if (self.draining_) {
        const auto left = std::chrono::ceil<milliseconds>(self.drain_until_ -
                                                          std::chrono::steady_clock::now());
        std::optional<size_t> got;
        if (left > milliseconds(0) && self.drain_left_ > 0) {
          got = self.transport_->ReceiveWithin(data, std::min(size, self.drain_left_), left);
        }
        if (!got) throw FtpError("the server still sends after the upload");
        n = *got;
        self.drain_left_ -= n;
      } else {
        n = self.transport_->Receive(data, size);
      }
      if (n == 0) {
        self.peer_closed_ = true;
        return 0;
      }
      *read = n;
      return 1;
    } catch (...) {
      self.socket_failure_ = std::current_exception();
      return 0;
    }
  }

  static long Control(BIO*, int command, long, void*) {
    // OpenSSL flushes after each write; our writes are already sent.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tide socket");
      BIO_meth_set_write_ex(m, Write);
      BIO_meth_set_read_ex(m, Read);
      BIO_meth_set_ctrl(m, Control);
      return m;
    }();
    return method;
  }

  // Why the last read failed (not at a close_notify), as an FtpError or
  // the socket's own failure.
  std::exception_ptr ReadFailure() {
    if (socket_failure_) {
      ERR_clear_error();
      std::exception_ptr failure = socket_failure_;
      socket_failure_ = nullptr;
      return failure;
    }
    if (peer_closed_) {
      ERR_clear_error();
      return std::make_exception_ptr(
          tls::ClosedWithoutCloseNotify(transport_->tcp().peer_address()));
    }
    return std::make_exception_ptr(
        tls::ReceiveFailed(transport_->tcp().peer_address(), TakeErrors()));
  }

  void RethrowSocketFailure() {
    if (!socket_failure_) return;
    ERR_clear_error();
    std::exception_ptr failure = socket_failure_;
    socket_failure_ = nullptr;
    std::rethrow_exception(failure);
  }

  std::unique_ptr<Stream> transport_;
  SSL* ssl_;
  std::exception_ptr socket_failure_;  // thrown by the socket inside OpenSSL
  std::exception_ptr broken_;          // found while waiting, for the next read
  bool probing_ = false;               // reads must not block
  bool draining_ = false;              // reads are bounded (the end of an upload)
  std::chrono::steady_clock::time_point drain_until_;
  size_t drain_left_ = 0;
  bool peer_closed_ = false;           // TCP end of stream seen
};

// Where each connection's SSL keeps its TlsClient::Impl.
int ClientIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

struct TlsClient::Impl {
  std::string host;
  std::string fingerprint;  // canonical, or empty
  SSL_CTX* context = nullptr;
  SSL_SESSION* session = nullptr;  // the latest ticket, for the next data connection

  ~Impl() {
    if (session) SSL_SESSION_free(session);
    if (context) SSL_CTX_free(context);
  }

  // TLS 1.3 sends session tickets after each handshake, and a server may
  // take each only once (vsftpd does): keep the latest, from any of our
  // connections, for the next data connection to resume.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* impl = static_cast<Impl*>(SSL_get_ex_data(ssl, ClientIndex()));
    if (!impl) return 0;
    if (impl->session) SSL_SESSION_free(impl->session);
    impl->session = session;
    return 1;  // the reference is ours
  }

  std::unique_ptr<TlsStream> Open(std::unique_ptr<Stream> plain) {
    auto stream = std::make_unique<TlsStream>(std::move(plain), context);
    SSL* ssl = stream->ssl();
    SSL_set_ex_data(ssl, ClientIndex(), this);
    if (IsNumericAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    return stream;
  }

  void CheckPin(TlsStream& stream) {
    if (fingerprint.empty()) return;
    tls::CheckPin(DerOf(SSL_get0_peer_certificate(stream.ssl())), fingerprint, host);
  }
};

TlsClient::TlsClient(const TlsOptions& options, const std::string& host_name)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.host = host_name;
  d.fingerprint = tls::PinnedFingerprint(options);
  d.context = SSL_CTX_new(TLS_client_method());
  if (!d.context) throw FtpError("TLS: " + TakeErrors());
  SSL_CTX_set_min_proto_version(d.context, TLS1_2_VERSION);
  if (d.fingerprint.empty()) {
    SSL_CTX_set_verify(d.context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(d.context) != 1) {
      throw FtpError("TLS: cannot load the system's trusted certificates: " + TakeErrors());
    }
  } else {
    // The pin decides alone; it is checked after every handshake.
    SSL_CTX_set_verify(d.context, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_session_cache_mode(d.context,
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(d.context, &Impl::OnNewSession);
  // Fewer, larger socket reads: whole records at a time.
  SSL_CTX_set_read_ahead(d.context, 1);
  SSL_CTX_set_default_read_buffer_len(d.context, 65536);
}

TlsClient::~TlsClient() = default;

std::unique_ptr<Stream> TlsClient::SecureControl(std::unique_ptr<Stream> plain) {
  Impl& d = *impl_;
  std::unique_ptr<TlsStream> stream = d.Open(std::move(plain));
  stream->Handshake(d.host);
  d.CheckPin(*stream);
  return stream;
}

std::unique_ptr<Stream> TlsClient::SecureData(std::unique_ptr<Stream> plain) {
  Impl& d = *impl_;
  std::unique_ptr<TlsStream> stream = d.Open(std::move(plain));
  if (d.session) SSL_set_session(stream->ssl(), d.session);
  stream->Handshake(d.host);
  d.CheckPin(*stream);
  return stream;
}

}  // namespace tide
