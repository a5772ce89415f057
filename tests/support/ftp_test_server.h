// Real FTP servers on loopback for tests: pyftpdlib (the embedded default)
// and vsftpd (a second, independent implementation). Each server runs as a
// child process on a free 127.0.0.1 port, serves one login user whose root
// is a temporary folder owned by the fixture, and is stopped (with its
// folder removed) when the object is destroyed. Use from one thread.
#ifndef TIDE_TESTS_SUPPORT_FTP_TEST_SERVER_H_
#define TIDE_TESTS_SUPPORT_FTP_TEST_SERVER_H_

#include <string>
#include <sys/types.h>

#include "tests/support/scoped_temp_dir.h"

namespace tide::test {

// What every test server offers.
class FtpTestServer {
 public:
  virtual ~FtpTestServer();
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  // "127.0.0.1:PORT", as FtpClient::Connect takes it.
  std::string host() const;
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The login user's root folder ("/" on the server).
  const std::string& root() const { return root_; }
  // A short name for test output ("pyftpdlib", "vsftpd").
  virtual const char* name() const = 0;

  // Puts a file under root() (folders created as needed), owned so that the
  // server's user may read, replace and delete it.
  void PutFile(const std::string& relative, const std::string& content);
  // Creates a folder (and its parents) under root(), owned likewise.
  void MakeDir(const std::string& relative);
  // The content of a file under root().
  std::string GetFile(const std::string& relative) const;

 protected:
  FtpTestServer() = default;
  // Gives `path` to the server's user (nothing when the server runs as us).
  virtual void Own(const std::string& path);
  // Ends the child's process group and waits for it.
  void StopChild();

  ScopedTempDir dir_;  // holds root() and any configuration the server needs
  std::string root_;
  std::string user_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// pyftpdlib through scripts/ftp_server.py.
class PyFtpServer : public FtpTestServer {
 public:
  struct Options {
    // Address named in PASV replies instead of the real one.
    std::string masquerade;
    // The server answers REST with 502 (cannot resume).
    bool no_rest = false;
    // The server answers SIZE with 502 (gives no sizes).
    bool no_size = false;
    // PEM certificate and key: the server requires FTP over TLS.
    std::string tls_cert = "";
    std::string tls_key = "";
    // The login; empty: user "tide" with a fresh password. Mirrors of one
    // slot share theirs.
    std::string user = "";
    std::string password = "";
    // Sessions at once (0: the script's default); one more is refused
    // with 421.
    int max_sessions = 0;
    // Sessions from one address at once (0: no limit).
    int max_sessions_per_address = 0;
    // From this seed (0 or more), a share of the downloads is cut at a
    // random point before their 64 KiB-th byte (a broken data connection).
    int cut_seed = -1;
    double cut_chance = 0.2;
  };
  PyFtpServer() : PyFtpServer(Options{}) {}
  explicit PyFtpServer(const Options& options);
  ~PyFtpServer() override;
  const char* name() const override { return "pyftpdlib"; }
};

// Debian's vsftpd, run as root in the foreground with its own configuration
// and the local user made by scripts/vsftpd_user.sh.
class VsftpdServer : public FtpTestServer {
 public:
  // Empty when vsftpd can run here, else why not (for GTEST_SKIP).
  static std::string Unavailable();

  struct Options {
    // PEM certificate and key: the server requires FTP over TLS on login
    // and data, and data connections that resume the control connection's
    // TLS session.
    std::string tls_cert = "";
    std::string tls_key = "";
    // Sessions at once (max_clients; 0: no limit); one more is refused.
    int max_sessions = 0;
    // Sessions from one address at once (max_per_ip; 0: no limit).
    int max_sessions_per_address = 0;
  };
  VsftpdServer() : VsftpdServer(Options{}) {}
  explicit VsftpdServer(const Options& options);
  ~VsftpdServer() override;
  const char* name() const override { return "vsftpd"; }

 protected:
  void Own(const std::string& path) override;

 private:
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_FTP_TEST_SERVER_H_
