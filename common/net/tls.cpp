// The backend-independent part of tls.h: the fingerprint's text form, and
// what tls_backend.h gives both backends.
#include "common/net/tls.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>

#include "common/base/ascii.h"
#include "common/base/crypto.h"
#include "common/net/tls_backend.h"

namespace tide {

// Strips at most one label, drops colons wherever they stand, upper-cases the hex digits and
// regroups them in pairs, so "sha256:ab12..." and "AB:12:..." give the same text. 64 digits become
// 95 characters: 32 pairs and 31 colons. An empty result means malformed input, since a valid one
// is never empty.
std::string NormalizeFingerprint(std::string_view text) {
  // Only `text` is upper-cased here, so each prefix passed in must already be in upper case.
  auto starts_with = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (ToUpperAscii(text[i]) != prefix[i]) return false;
    }
    return true;
  };
  for (std::string_view prefix : {std::string_view("SHA256 FINGERPRINT="),
                                  std::string_view("SHA256:")}) {
    if (starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  std::string digits;
  for (char c : text) {
    if (c == ':') continue;
    // The cast matters: isxdigit is undefined for a negative char other than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    digits.push_back(ToUpperAscii(c));
  }
  if (digits.size() != 64) return "";
  std::string canonical;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) canonical.push_back(':');
    canonical.append(digits, i, 2);
  }
  return canonical;
}

namespace tls {

// Keeps "no pin" apart from "bad pin": an empty return makes the TlsClient constructor verify the
// chain instead, so a mistyped pin has to throw rather than come back empty.
std::string PinnedFingerprint(const TlsOptions& options) {
  if (options.fingerprint.empty()) return {};
  std::string canonical = NormalizeFingerprint(options.fingerprint);
  if (canonical.empty()) {
    throw FtpError("TLS: the pinned certificate fingerprint is not 64 hex digits: " +
                   options.fingerprint);
  }
  return canonical;
}

void DrainUntilClosed(Stream& transport, size_t max_bytes, std::chrono::milliseconds max_time) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + max_time;
  char scratch[4096];
  size_t drained = 0;
  try {
    while (drained < max_bytes) {
      // Rounded up, so a last fraction of a millisecond still waits 1 ms and only a passed
      // deadline gives 0 or less.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return;
      // The smaller size keeps `drained` from passing `max_bytes`.
      const std::optional<size_t> got = transport.ReceiveWithin(
          scratch, std::min(sizeof(scratch), max_bytes - drained), left);
      if (!got || *got == 0) return;
      drained += *got;
    }
  } catch (const std::exception&) {
    // A reset or a failure here changes nothing: the final reply decides.
  }
}

void CheckPin(std::string_view der, const std::string& fingerprint, const std::string& host) {
  // Checked before hashing, because empty input has a SHA-256 too and would be reported as a
  // mismatch.
  if (der.empty()) throw NoCertificate(host);
  // The digest's 64 hex digits, in the form the pin was normalized to.
  const std::string seen = NormalizeFingerprint(ToHex(Sha256Of(der)));
  // Plain text comparison works only while both sides come from NormalizeFingerprint.
  if (seen != fingerprint) {
    throw FtpError("TLS: the certificate of " + host + " has the SHA-256 fingerprint " + seen +
                   ", not the pinned " + fingerprint);
  }
}

size_t TlsStreamBase::SendFile(std::FILE* file, size_t size) {
  if (buffer_.empty()) buffer_.resize(file_block_);
  size_t sent = 0;
  while (sent < size) {
    // With a 65536-byte block, a `size` of 100000 goes out as 65536 and then 34464 bytes.
    const size_t want = std::min(buffer_.size(), size - sent);
    const size_t got = std::fread(buffer_.data(), 1, want, file);
    if (got == 0) break;
    Send(buffer_.data(), got);
    sent += got;
    if (got < want) break;
  }
  return sent;
}

// These helpers return the error instead of throwing it, so a caller can throw it at once or store
// it, as ReadFailure does with make_exception_ptr for a later rethrow.
FtpError NoCertificate(const std::string& host) {
  return FtpError("TLS: " + host + " sent no certificate");
}

FtpError NotTrusted(const std::string& host, const std::string& reason) {
  return FtpError("TLS: the certificate of " + host + " is not trusted: " + reason);
}

FtpError HandshakeFailed(const std::string& host, const std::string& reason) {
  return FtpError("TLS handshake with " + host + " failed: " + reason);
}

FtpError ClosedDuringHandshake(const std::string& host) {
  return FtpError("TLS: " + host + " closed the connection during the handshake");
}

FtpError SendFailed(const std::string& peer, const std::string& reason) {
  return FtpError("TLS send to " + peer + " failed: " + reason);
}

FtpError ReceiveFailed(const std::string& peer, const std::string& reason) {
  return FtpError("TLS receive from " + peer + " failed: " + reason);
}

FtpError ClosedWithoutCloseNotify(const std::string& peer) {
  return FtpError("TLS: connection to " + peer +
                  " closed without TLS close_notify (data may be cut short)");
}

}  // namespace tls
}  // namespace tide
