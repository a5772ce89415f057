// FTP over TLS against real TLS servers on loopback: pyftpdlib's TLS handler
// and vsftpd requiring TLS on login and data and TLS session reuse. The
// certificates are made for the run by `openssl`: a test CA (trusted through
// SSL_CERT_FILE, which OpenSSL reads as the system's trust store), a
// certificate it signed for 127.0.0.1, one it signed for another name, and a
// self-signed one. Every connection goes through a relay that records what
// the client sends on the control connection, so each case can show that
// nothing but AUTH TLS and the TLS handshake crossed in clear.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/net/ftp_client.h"
#include "common/net/tls_options.h"
#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::FtpTestServer;
using test::ProgramOutcome;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::RunProgram;
using test::ScopedTempDir;
using test::VsftpdServer;
using test::WriteFileBytes;

constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kCurl[] = "/usr/bin/curl";

enum class ServerKind { kPyftpdlib, kVsftpd };
void PrintTo(ServerKind kind, std::ostream* out) {
  *out << (kind == ServerKind::kPyftpdlib ? "pyftpdlib" : "vsftpd");
}

// The server certificates of the run.
enum class Cert { kNone, kTrusted, kOtherName, kSelfSigned };

class Certificates {
 public:
  Certificates() {
    const std::string ca = dir_.File("ca");
    Run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=Tide test CA", "-keyout", ca + ".key", "-out",
         ca + ".pem"});
    Signed(Cert::kTrusted, "trusted", "IP:127.0.0.1");
    Signed(Cert::kOtherName, "other", "DNS:other.example");
    const std::string self = dir_.File("self");
    Run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-keyout", self + ".key", "-out", self + ".pem"});
    files_[Cert::kSelfSigned] = self;
  }

  std::string ca() const { return dir_.File("ca.pem"); }
  std::string pem(Cert cert) const { return files_.at(cert) + ".pem"; }
  std::string key(Cert cert) const { return files_.at(cert) + ".key"; }
  // As `openssl x509 -fingerprint -sha256` prints it: "sha256 Fingerprint=AB:...".
  std::string fingerprint(Cert cert) const {
    const ProgramOutcome out =
        RunProgram({kOpenssl, "x509", "-noout", "-fingerprint", "-sha256", "-in", pem(cert)});
    std::string line = out.out.substr(0, out.out.find('\n'));
    return line;
  }

 private:
  static void Run(const std::vector<std::string>& argv) {
    const ProgramOutcome out = RunProgram(argv);
    if (out.status != 0) throw std::runtime_error("openssl failed: " + out.err);
  }

  void Signed(Cert cert, const std::string& name, const std::string& alt_name) {
    const std::string base = dir_.File(name);
    Run({kOpenssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-subj", "/CN=" + name, "-keyout", base + ".key", "-out", base + ".csr"});
    WriteFileBytes(base + ".ext", "subjectAltName=" + alt_name + "\n");
    Run({kOpenssl, "x509", "-req", "-in", base + ".csr", "-CA", ca(), "-CAkey",
         dir_.File("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out",
         base + ".pem"});
    files_[cert] = base;
  }

  ScopedTempDir dir_;
  std::map<Cert, std::string> files_;
};

// Forwards loopback TCP connections to a server and keeps every byte the
// clients sent, connection after connection. With `trickle`, what the server
// sends after its 234 to AUTH TLS (its handshake) goes on one byte per
// `trickle`.
class RecordingRelay {
 public:
  explicit RecordingRelay(int upstream_port,
                          std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
      : upstream_port_(upstream_port), trickle_(trickle) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof(addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }

  ~RecordingRelay() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    close(listener_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(upstream_port_);
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(client);
        close(server);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  void Pump(int client, int server) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    bool trickling = false;
    while (!stop_) {
      if (poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(p[i].fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_.append(buffer, static_cast<size_t>(n));
        }
        if (i == 1 && trickling) {
          for (ssize_t k = 0; k < n && !stop_; ++k) {
            std::this_thread::sleep_for(trickle_);
            if (send(client, buffer + k, 1, MSG_NOSIGNAL) != 1) {
              closed = true;
              break;
            }
          }
          if (closed) break;
          continue;
        }
        send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (i == 1 && trickle_.count() > 0 && std::string_view(buffer, n).find("234 ") == 0) {
          trickling = true;
        }
      }
      if (closed) break;
    }
    close(client);
    close(server);
  }

  int upstream_port_;
  std::chrono::milliseconds trickle_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string sent_;
  std::vector<std::thread> threads_;
};

class FtpsTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new Certificates();
    // OpenSSL's default trust store, as a machine that trusts the test CA.
    setenv("SSL_CERT_FILE", certificates_->ca().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    if (GetParam() == ServerKind::kVsftpd) {
      const std::string why = VsftpdServer::Unavailable();
      if (!why.empty()) GTEST_SKIP() << why;
    }
  }

  // A server of this test's kind with `cert` (none: plain FTP only).
  std::unique_ptr<FtpTestServer> Server(Cert cert) {
    std::string pem, key;
    if (cert != Cert::kNone) {
      pem = certificates_->pem(cert);
      key = certificates_->key(cert);
    }
    if (GetParam() == ServerKind::kVsftpd) {
      return std::make_unique<VsftpdServer>(VsftpdServer::Options{pem, key});
    }
    PyFtpServer::Options options;
    options.tls_cert = pem;
    options.tls_key = key;
    return std::make_unique<PyFtpServer>(options);
  }

  // What crossed in clear before TLS: only AUTH TLS, then handshake bytes.
  static void ExpectNothingInClear(const std::string& sent, const FtpTestServer& server) {
    EXPECT_EQ(sent.rfind("AUTH TLS\r\n", 0), 0u) << sent.substr(0, 40);
    EXPECT_EQ(sent.find(server.password()), std::string::npos);
    EXPECT_EQ(sent.find("USER "), std::string::npos);
    EXPECT_EQ(sent.find("PASS "), std::string::npos);
  }

  static Certificates* certificates_;
};

Certificates* FtpsTest::certificates_ = nullptr;

TEST_P(FtpsTest, TrustIsDecidedBeforeTheLogin) {
  const std::string self_pin = certificates_->fingerprint(Cert::kSelfSigned);
  struct Case {
    const char* name;
    Cert cert;
    bool required;
    std::string pin;
    const char* want_error;  // nullptr: connects and transfers
  };
  const Case cases[] = {
      {"trusted CA, certificate names 127.0.0.1", Cert::kTrusted, true, "", nullptr},
      {"self-signed, pinned", Cert::kSelfSigned, false, self_pin, nullptr},
      {"self-signed, not pinned", Cert::kSelfSigned, true, "",
       "is not trusted: self-signed certificate"},
      {"trusted CA, certificate for another name", Cert::kOtherName, true, "",
       "is not trusted: IP address mismatch"},
      {"trusted CA, but another certificate pinned", Cert::kTrusted, true, self_pin,
       "not the pinned"},
      {"no TLS on the server", Cert::kNone, true, "", "refused AUTH TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FtpTestServer> server = Server(c.cert);
    RecordingRelay relay(server->port());
    FtpClient client;
    TlsOptions tls;
    tls.required = c.required;
    tls.fingerprint = c.pin;
    client.SetTls(tls);
    if (c.want_error) {
      try {
        client.Connect(relay.host(), server->user(), server->password());
        ADD_FAILURE() << "connected";
      } catch (const FtpError& e) {
        EXPECT_NE(std::string(e.what()).find(c.want_error), std::string::npos) << e.what();
      }
      EXPECT_FALSE(client.Connected());
      if (c.cert == Cert::kNone) {
        EXPECT_EQ(relay.sent(), "AUTH TLS\r\n");  // and not a byte more
      }
      ExpectNothingInClear(relay.sent(), *server);
      continue;
    }

    // Two uploads and a download: three data connections, each resuming the
    // control connection's session (vsftpd refuses any that does not).
    ScopedTempDir local;
    const std::string one(300000, 'a');
    std::string two;
    for (int i = 0; i < 100000; ++i) two += std::to_string(i);
    WriteFileBytes(local.File("one"), one);
    WriteFileBytes(local.File("two"), two);
    ASSERT_NO_THROW(client.Connect(relay.host(), server->user(), server->password()));
    client.Upload(local.File("one"), "one.bin");
    client.Upload(local.File("two"), "two.bin");
    EXPECT_EQ(client.Size("two.bin"), static_cast<int64_t>(two.size()));
    client.Download("one.bin", local.File("back"), /*overwrite=*/false, /*resume=*/false);
    client.Disconnect();
    EXPECT_TRUE(server->GetFile("one.bin") == one);
    EXPECT_TRUE(server->GetFile("two.bin") == two);
    EXPECT_TRUE(ReadFileBytes(local.File("back")) == one);
    ExpectNothingInClear(relay.sent(), *server);
  }
}

// A server that sends its handshake a byte at a time, each well within the
// idle time-out, must not hold the connection for ever: the handshake as a
// whole has the reply time-out.
TEST_P(FtpsTest, HandshakeThatTricklesFailsAtTheReplyTimeout) {
  std::unique_ptr<FtpTestServer> server = Server(Cert::kTrusted);
  RecordingRelay relay(server->port(), std::chrono::milliseconds(100));
  FtpClient::Timeouts timeouts;
  timeouts.idle = std::chrono::milliseconds(2000);
  timeouts.reply = std::chrono::milliseconds(1500);
  FtpClient client(timeouts);
  TlsOptions tls;
  tls.required = true;
  client.SetTls(tls);
  try {
    client.Connect(relay.host(), server->user(), server->password());
    ADD_FAILURE() << "connected";
  } catch (const FtpError& e) {
    EXPECT_NE(std::string(e.what()).find("TLS: the handshake with 127.0.0.1 did not complete "
                                         "within 1500 ms"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(client.Connected());
  ExpectNothingInClear(relay.sent(), *server);
}

// The vsftpd of these tests does refuse a data connection that does not
// resume the session: curl without its session cache fails where we pass.
TEST_P(FtpsTest, ServerRefusesDataWithoutSessionReuse) {
  if (GetParam() != ServerKind::kVsftpd) GTEST_SKIP() << "pyftpdlib does not require reuse";
  std::unique_ptr<FtpTestServer> server = Server(Cert::kTrusted);
  server->PutFile("file.txt", "over TLS\n");
  ScopedTempDir local;
  const std::string netrc = local.File("netrc");
  WriteFileBytes(netrc, "machine 127.0.0.1 login " + server->user() + " password " +
                            server->password() + "\n");
  auto curl = [&](bool reuse) {
    std::vector<std::string> argv = {kCurl, "-sS", "--ssl-reqd", "--cacert",
                                     certificates_->ca(), "--netrc-file", netrc,
                                     "--max-time", "60"};
    if (!reuse) argv.push_back("--no-sessionid");
    argv.push_back("ftp://" + server->host() + "/file.txt");
    return RunProgram(argv);
  };
  const ProgramOutcome with_reuse = curl(true);
  EXPECT_EQ(with_reuse.status, 0) << with_reuse.err;
  EXPECT_EQ(with_reuse.out, "over TLS\n");
  EXPECT_NE(curl(false).status, 0);
}

// Lines of `text` that begin with `prefix`, each without its end.
std::vector<std::string> LinesBeginning(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    begin = end + 1;
  }
  return found;
}

// A release over TLS with the real tide: publish with a pinned self-signed
// certificate, paste the printed entry into TIDE_PULL.INI, update an old
// install. A wrong pin then abandons the program with its reason on stderr.
TEST_P(FtpsTest, PublishThenUpdateOverTls) {
  std::unique_ptr<FtpTestServer> server = Server(Cert::kSelfSigned);
  RecordingRelay relay(server->port());
  const std::string pin = NormalizeFingerprint(certificates_->fingerprint(Cert::kSelfSigned));
  ASSERT_FALSE(pin.empty());

  ScopedTempDir base;
  const std::string install = base.File("Apps/TlsProg/");
  const std::string program = "ftpsprog" + std::to_string(getpid()) + ".sh";
  std::string big(3 * 1024 * 1024 + 11, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::map<std::string, std::string> release = {
      {program, "#!/bin/sh\nexit 0\n"}, {"data/big.bin", big}, {"readme.txt", "v2\n"}};
  for (const auto& [relative, content] : release) WriteFileBytes(install + relative, content);
  fs::permissions(install + program, fs::perms(0755));

  const ProgramOutcome publish = RunProgram(
      {TIDE_BINARY, "publish", "--host", relay.host(), "--user", server->user(),
       "--tls-fingerprint", certificates_->fingerprint(Cert::kSelfSigned), install + program},
      {{"TIDE_FTP_PASSWORD=" + server->password()}, std::chrono::seconds(120)});
  ASSERT_EQ(publish.status, 0) << publish.out << publish.err;
  EXPECT_EQ(LinesBeginning(publish.out, "ftp_tls"),
            std::vector<std::string>{"ftp_tls_fingerprint_N =" + pin});
  EXPECT_TRUE(server->GetFile("TlsProg/data/big.bin") == big);

  // The entry as an operator pastes it: N made 0, the password typed in.
  std::string ini = "[Tide_Pull]\n";
  for (const char* key : {"install_directory_N =", "program_name_N =", "check_file_N =",
                          "ftp_server_N =", "ftp_user_N =", "ftp_tls_fingerprint_N ="}) {
    const std::vector<std::string> lines = LinesBeginning(publish.out, key);
    ASSERT_EQ(lines.size(), 1u) << key;
    std::string line = lines[0];
    line.replace(line.find("_N ="), 4, "_0 =");
    ini += line + "\n";
  }
  const std::string ini_file = base.File("TIDE_PULL.INI");
  WriteFileBytes(ini_file, ini + "ftp_password_0=" + server->password() + "\n");

  // The old install: one file differs, one is missing.
  fs::remove_all(install);
  WriteFileBytes(install + program, "#!/bin/sh\nexit 0\n");
  fs::permissions(install + program, fs::perms(0755));
  WriteFileBytes(install + "readme.txt", "v1\n");

  const ProgramOutcome update = RunProgram({TIDE_BINARY, "update", "--ini", ini_file},
                                           {{}, std::chrono::seconds(120)});
  EXPECT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_EQ(update.err, "");
  for (const auto& [relative, content] : release) {
    EXPECT_TRUE(ReadFileBytes(install + relative) == content) << relative;
  }
  ExpectNothingInClear(relay.sent(), *server);

  // A certificate other than the pinned one: the program is left alone.
  std::string wrong = pin;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  std::string wrong_ini = ReadFileBytes(ini_file);
  wrong_ini.replace(wrong_ini.find(pin), pin.size(), wrong);
  WriteFileBytes(ini_file, wrong_ini);
  const ProgramOutcome refused = RunProgram({TIDE_BINARY, "update", "--ini", ini_file},
                                            {{}, std::chrono::seconds(120)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("FTP Server " + relay.host() + " 連線失敗\n"), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.err.find("tide update: connection to " + relay.host() +
                             " failed: TLS: the certificate of "
                             "127.0.0.1 has the SHA-256 fingerprint " + pin +
                             ", not the pinned " + wrong),
            std::string::npos)
      << refused.err;
  ExpectNothingInClear(relay.sent(), *server);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpsTest,
                         ::testing::Values(ServerKind::kPyftpdlib, ServerKind::kVsftpd),
                         [](const auto& info) {
                           return info.param == ServerKind::kPyftpdlib ? "pyftpdlib"
                                                                       : "vsftpd";
                         });

}  // namespace
}  // namespace tide
