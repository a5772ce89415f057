// tls.h over Schannel (SSPI), the TLS that is part of Windows. Schannel only
// turns bytes into bytes: this file moves them over the plain stream
// underneath, so the socket's idle time-out and its error messages hold for
// TLS too. TLS 1.2 through SCHANNEL_CRED, which every Windows from 7 on (and
// wine) accepts. The certificate is always checked here, after every
// handshake (manual validation), so a pin and the trust store give the same
// kind of readable reason. Data connections reuse the control connection's
// credentials handle and target name: that is how Schannel finds the session
// to resume. (Wine 8's Schannel never resumes: under wine a server that
// requires session reuse, such as vsftpd, refuses every data connection.)
#include "common/net/tls.h"

#define SECURITY_WIN32
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/net/socket.h"
#include "common/net/tls_backend.h"
#include "common/platform/win32_handle.h"

namespace tide {
namespace {

using std::chrono::milliseconds;

// Bytes of a file read per TLS write when uploading.
constexpr size_t kFileBlock = 16384;
// Bytes asked of the socket per read.
constexpr size_t kReadBlock = 16384 + 512;

// The system's text for an SSPI status with its code, which is what a
// search finds (wine has no texts for these codes).
std::string StatusText(SECURITY_STATUS status) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(status));
  const std::string message =
      text::ErrorMessage(std::error_code(static_cast<int>(status), std::system_category()));
  if (message.rfind("system error ", 0) == 0) return std::string("SSPI status ") + code;
  return message + " (" + code + ")";
}

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// A token Schannel allocated (ISC_REQ_ALLOCATE_MEMORY), freed when it goes.
struct OutToken {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
  ~OutToken() {
    if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
  }
};

class ScopedCertificate {
 public:
  explicit ScopedCertificate(PCCERT_CONTEXT cert = nullptr) : cert_(cert) {}
  ~ScopedCertificate() {
    if (cert_) CertFreeCertificateContext(cert_);
  }
  ScopedCertificate(const ScopedCertificate&) = delete;
  ScopedCertificate& operator=(const ScopedCertificate&) = delete;
  PCCERT_CONTEXT get() const { return cert_; }
  PCCERT_CONTEXT* out() { return &cert_; }

 private:
  PCCERT_CONTEXT cert_;
};

class TlsStream : public tls::TlsStreamBase {
 public:
  TlsStream(std::unique_ptr<Stream> transport, CredHandle* credentials, const std::string& host)
      : TlsStreamBase(kFileBlock),
        transport_(std::move(transport)),
        credentials_(credentials),
        host_(host),
        target_(text::ToWide(host)) {}

  ~TlsStream() override {
    if (have_context_) DeleteSecurityContext(&context_);
  }

  // Runs the client handshake; on failure throws FtpError naming the host.
  void Handshake() {
    bool first = true;
    while (true) {
      SecBuffer in[2] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      OutToken out;
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          credentials_, first ? nullptr : &context_, target_.data(), kContextFlags, 0, 0,
          first ? nullptr : &in_desc, 0, &context_, &out.desc, &attributes, nullptr);
      if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) have_context_ = true;
      first = false;
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        ReadMore(true);
        continue;
      }
      if (out.buffer.cbBuffer > 0 && out.buffer.pvBuffer) {
        transport_->Send(static_cast<const char*>(out.buffer.pvBuffer), out.buffer.cbBuffer);
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        throw tls::HandshakeFailed(host_, StatusText(status));
      }
      KeepExtra(in[1]);
      if (status == SEC_E_OK) break;
      if (incoming_.empty()) ReadMore(true);
    }
    const SECURITY_STATUS status =
        QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) {
      throw tls::HandshakeFailed(host_, StatusText(status));
    }
  }

  // The server's certificate: the pin's SHA-256 when one is set, else the
  // system's trust store and the host name.
  void CheckCertificate(const std::string& fingerprint) {
    ScopedCertificate cert;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, cert.out()) !=
            SEC_E_OK ||
        !cert.get()) {
      throw tls::NoCertificate(host_);
    }
    if (!fingerprint.empty()) {
      tls::CheckPin(std::string_view(reinterpret_cast<const char*>(cert.get()->pbCertEncoded),
                                     cert.get()->cbCertEncoded),
                    fingerprint, host_);
      return;
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, cert.get()->hCertStore, &para, 0,
                                 nullptr, &chain)) {
      throw tls::NotTrusted(host_, text::ErrorMessage(LastError()));
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = target_.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof(result);
    const BOOL ran =
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result);
    const std::error_code error =
        ran ? std::error_code(static_cast<int>(result.dwError), std::system_category())
            : LastError();
    CertFreeCertificateChain(chain);
    if (!ran || result.dwError != 0) throw tls::NotTrusted(host_, text::ErrorMessage(error));
  }

  void SetIdleTimeout(milliseconds timeout) override { transport_->SetIdleTimeout(timeout); }

  size_t Receive(char* data, size_t size) override {
    if (broken_) std::rethrow_exception(broken_);
    while (plain_.empty() && !closed_) {
      DecryptBuffered();
      if (!plain_.empty() || closed_) break;
      ReadMore(false);
    }
    const size_t n = std::min(size, plain_.size());
    std::memcpy(data, plain_.data(), n);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::optional<size_t> ReceiveWithin(char* data, size_t size, milliseconds wait) override {
    if (!WaitReadable(wait)) return std::nullopt;
    return Receive(data, size);
  }

  void Send(const char* data, size_t size) override {
    if (broken_) std::rethrow_exception(broken_);
    std::vector<char> record;
    while (size > 0) {
      const size_t chunk = std::min<size_t>(size, sizes_.cbMaximumMessage);
      record.resize(sizes_.cbHeader + chunk + sizes_.cbTrailer);
      std::memcpy(record.data() + sizes_.cbHeader, data, chunk);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
      if (status != SEC_E_OK) {
        throw tls::SendFailed(transport_->tcp().peer_address(), StatusText(status));
      }
      transport_->Send(record.data(),
                       buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      data += chunk;
      size -= chunk;
    }
  }

  bool WaitReadable(milliseconds wait) override {
    using Clock = std::chrono::steady_clock;
    if (broken_ || !plain_.empty() || closed_) return true;
    const auto deadline = Clock::now() + wait;
    try {
      while (true) {
        // Records without data (session tickets) do not count.
        DecryptBuffered();
        if (!plain_.empty() || closed_) return true;
        const auto left = std::max(
            milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (!transport_->WaitReadable(left)) return false;
        ReadMore(false);
      }
    } catch (...) {
      // Kept for the next read, which reports it.
      broken_ = std::current_exception();
      return true;
    }
  }

  void ShutdownSend() override {
    // close_notify tells the server the upload ended here, not on an
    // attacker's forged end of stream. Failures show in the final reply.
    try {
      DWORD type = SCHANNEL_SHUTDOWN;
      SecBuffer buffer{sizeof(type), SECBUFFER_TOKEN, &type};
      SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
      if (ApplyControlToken(&context_, &desc) == SEC_E_OK) {
        OutToken out;
        ULONG attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            credentials_, &context_, target_.data(), kContextFlags, 0, 0, nullptr, 0, &context_,
            &out.desc, &attributes, nullptr);
        if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && out.buffer.cbBuffer > 0) {
          transport_->Send(static_cast<const char*>(out.buffer.pvBuffer), out.buffer.cbBuffer);
        }
      }
      transport_->ShutdownSend();
      // Closing a socket with unread bytes resets the connection, and the
      // server can lose the end of the upload: read up to its close, within
      // bounds.
      tls::DrainUntilClosed(*transport_);
    } catch (const std::exception&) {
    }
  }

  Socket& tcp() override { return transport_->tcp(); }

 private:
  // Appends what the socket has (waiting for it) to incoming_. The end of
  // the stream without close_notify is a failure: an attacker on the path
  // could have cut the data short. Wine's Schannel decrypts close_notify as
  // an empty record instead of answering SEC_I_CONTEXT_EXPIRED: an
  // authenticated empty record right before the end of the stream (which no
  // attacker can forge, and which servers send nowhere else) is taken as
  // close_notify.
  void ReadMore(bool handshaking) {
    const size_t old = incoming_.size();
    incoming_.resize(old + kReadBlock);
    size_t got = 0;
    try {
      got = transport_->Receive(incoming_.data() + old, kReadBlock);
    } catch (...) {
      incoming_.resize(old);
      throw;
    }
    incoming_.resize(old + got);
    if (got > 0) return;
    if (!handshaking && old == 0 && empty_record_last_) {
      closed_ = true;
      return;
    }
    if (handshaking) throw tls::ClosedDuringHandshake(host_);
    throw tls::ClosedWithoutCloseNotify(transport_->tcp().peer_address());
  }

  // Keeps the bytes Schannel did not consume (an EXTRA buffer) as the start
  // of incoming_.
  void KeepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0) {
      incoming_.erase(incoming_.begin(),
                      incoming_.end() - static_cast<std::ptrdiff_t>(extra.cbBuffer));
    } else {
      incoming_.clear();
    }
  }

  // Decrypts the whole records in incoming_ into plain_, without reading.
  void DecryptBuffered() {
    while (!incoming_.empty() && !closed_) {
      SecBuffer buffers[4] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return;
      if (status == SEC_I_CONTEXT_EXPIRED) {  // close_notify
        closed_ = true;
        incoming_.clear();
        return;
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        throw tls::ReceiveFailed(transport_->tcp().peer_address(), StatusText(status));
      }
      SecBuffer* extra = nullptr;
      empty_record_last_ = status == SEC_E_OK;
      for (SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          empty_record_last_ = false;
          const char* p = static_cast<const char*>(b.pvBuffer);
          plain_.insert(plain_.end(), p, p + b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA) {
          extra = &b;
        }
      }
      if (extra) {
        KeepExtra(*extra);
      } else {
        incoming_.clear();
      }
      if (status == SEC_I_RENEGOTIATE) Renegotiate();
    }
  }

  // A post-handshake message (a TLS 1.3 ticket or key update) that
  // Schannel must see through InitializeSecurityContextW.
  void Renegotiate() {
    while (true) {
      SecBuffer in[2] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      OutToken out;
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          credentials_, &context_, target_.data(), kContextFlags, 0, 0, &in_desc, 0, &context_,
          &out.desc, &attributes, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        ReadMore(false);
        continue;
      }
      if (out.buffer.cbBuffer > 0 && out.buffer.pvBuffer) {
        transport_->Send(static_cast<const char*>(out.buffer.pvBuffer), out.buffer.cbBuffer);
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        throw FtpError("TLS with " + host_ + " failed: " + StatusText(status));
      }
      KeepExtra(in[1]);
      if (status == SEC_E_OK) return;
      if (incoming_.empty()) ReadMore(false);
    }
  }

  std::unique_ptr<Stream> transport_;
  CredHandle* credentials_;
  std::string host_;
  std::wstring target_;
  CtxtHandle context_{};
  bool have_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> incoming_;  // ciphertext not yet decrypted
  std::vector<char> plain_;     // decrypted, not yet returned
  bool closed_ = false;         // close_notify received
  bool empty_record_last_ = false;  // the last record decrypted held no data
  std::exception_ptr broken_;   // found while waiting, for the next read
};

}  // namespace

struct TlsClient::Impl {
  std::string host;
  std::string fingerprint;  // canonical, or empty
  CredHandle credentials{};
  bool have_credentials = false;

  ~Impl() {
    if (have_credentials) FreeCredentialsHandle(&credentials);
  }

  std::unique_ptr<Stream> Open(std::unique_ptr<Stream> plain) {
    auto stream = std::make_unique<TlsStream>(std::move(plain), &credentials, host);
    stream->Handshake();
    stream->CheckCertificate(fingerprint);
    return stream;
  }
};

TlsClient::TlsClient(const TlsOptions& options, const std::string& host_name)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.host = host_name;
  d.fingerprint = tls::PinnedFingerprint(options);
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // We check the certificate ourselves (CheckCertificate), pinned or not.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry;
  wchar_t package[] = UNISP_NAME_W;
  const SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                nullptr, &d.credentials, &expiry);
  if (status != SEC_E_OK) {
    throw FtpError("TLS is not available: " + StatusText(status));
  }
  d.have_credentials = true;
}

TlsClient::~TlsClient() = default;

std::unique_ptr<Stream> TlsClient::SecureControl(std::unique_ptr<Stream> plain) {
  return impl_->Open(std::move(plain));
}

std::unique_ptr<Stream> TlsClient::SecureData(std::unique_ptr<Stream> plain) {
  return impl_->Open(std::move(plain));
}

}  // namespace tide
