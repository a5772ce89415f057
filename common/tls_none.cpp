// tls.h for a build without a TLS backend yet (the Windows build, until
// tls_schannel.cpp exists): configuring TLS fails every connection with a
// clear reason, before anything is sent, and never falls back to plain FTP.
#include "common/errors.h"
#include "common/tls.h"

namespace tide {

struct TlsClient::Impl {};

TlsClient::TlsClient(const TlsOptions&, const std::string&) {
  throw FtpError("FTP over TLS is not available in this build");
}

TlsClient::~TlsClient() = default;

std::unique_ptr<Stream> TlsClient::SecureControl(std::unique_ptr<Stream>) {
  throw FtpError("FTP over TLS is not available in this build");
}

std::unique_ptr<Stream> TlsClient::SecureData(std::unique_ptr<Stream>) {
  throw FtpError("FTP over TLS is not available in this build");
}

}  // namespace tide
