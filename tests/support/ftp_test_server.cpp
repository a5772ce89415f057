#include "tests/support/ftp_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/file_bytes.h"

#ifndef TIDE_SOURCE_DIR
#error "TIDE_SOURCE_DIR must name the source tree (set by tests/support/CMakeLists.txt)"
#endif

namespace tide::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("test server: " + what);
}

std::string ScriptPath(const char* name) {
  return std::string(TIDE_SOURCE_DIR) + "/scripts/" + name;
}

// Starts argv[0] in its own process group, so that stopping it also ends any
// process it forks. It dies with us (parent-death signal). Returns its pid;
// `stdout_fd` gets the read end of its stdout when not null, `stdin_fd` the
// write end of its stdin when not null.
pid_t Spawn(const std::vector<std::string>& args, int* stdout_fd,
            int* stdin_fd) {
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  if ((stdout_fd && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (stdin_fd && pipe2(in_pipe, O_CLOEXEC) != 0)) {
    throw Failure(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A clock moved for the test run (faketime's LD_PRELOAD) is the client's
  // to see: the server keeps the machine's, as a real one would (and
  // Python's sleep fails under a moved clock). Made before the fork, since
  // the child may only exec.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("LD_PRELOAD=")) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) throw Failure(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (stdout_fd) dup2(out_pipe[1], STDOUT_FILENO);
    if (stdin_fd) dup2(in_pipe[0], STDIN_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also here: no race with the kill in StopChild
  if (stdout_fd) {
    close(out_pipe[1]);
    *stdout_fd = out_pipe[0];
  }
  if (stdin_fd) {
    close(in_pipe[0]);
    *stdin_fd = in_pipe[1];
  }
  return pid;
}

// One line from `fd` (without its end), waiting at most `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    // The time left is worked out anew on each turn, so many single bytes or interrupted polls
    // cannot stretch the total beyond `timeout`.
    if (left.count() <= 0) throw Failure("no port line in time");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes round once more and is then ended by the check above.
    if (r <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) throw Failure("the server ended before it listened");
    if (c == '\n') return line;
    line += c;
  }
}

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back. The
// socket is closed before the return, so the port is not reserved: another process may take it
// before the server binds it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw Failure(std::string("no free port: ") + std::strerror(errno));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// True once the server on 127.0.0.1:port sends `greeting` as its first
// line. A free port found a moment ago may have been taken by a server of
// another test, which greets too: only the greeting of our own tells.
bool Greets(int port, const std::string& greeting) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string want = greeting + "\r\n";
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (got.size() < want.size() && poll(&p, 1, 2000) == 1) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got.starts_with(want);
}

// WNOHANG makes this a look rather than a wait. It also reaps a child that has ended, so a given
// child yields true only once.
bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

// ---- FtpTestServer ----------------------------------------------------------

FtpTestServer::~FtpTestServer() = default;

std::string FtpTestServer::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FtpTestServer::PutFile(const std::string& relative,
                            const std::string& content) {
  fs::path p = fs::path(root_) / relative;
  // MakeDir goes first because it passes new folders to Own; WriteFileBytes would create them too,
  // but leave them to us. For "sub/a.txt" it gets "sub", for "a.txt" it gets ".", which it skips.
  MakeDir(p.parent_path().lexically_relative(root_).string());
  WriteFileBytes(p, content);
  Own(p.string());
}

void FtpTestServer::MakeDir(const std::string& relative) {
  fs::path p = fs::path(root_);
  // Goes down part by part, since every new folder on the way needs its own Own call. With "a"
  // present, "a/b" creates and hands over only the inner folder.
  for (const fs::path& part : fs::path(relative)) {
    if (part.empty() || part == ".") continue;
    p /= part;
    if (!fs::exists(p)) {
      fs::create_directory(p);
      Own(p.string());
    }
  }
}

std::string FtpTestServer::GetFile(const std::string& relative) const {
  return ReadFileBytes(root_ + "/" + relative);
}

void FtpTestServer::Own(const std::string&) {}

void FtpTestServer::StopChild() {
  // End of input comes first, since the Python script is started with --exit-on-stdin-eof; for a
  // child without a stdin pipe the descriptor is -1.
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Guards the kills below: -pid_ would be 1, the init process, for a pid_ of -1, and 0 would
  // address our own group. It also makes a second call harmless.
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  // The group's leader gets 3 s to end after SIGTERM, then is killed and reaped with a blocking
  // wait.
  while (!Exited(pid_)) {
    if (Clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Session processes of the server share its group; end those too.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

// ---- PyFtpServer ------------------------------------------------------------

PyFtpServer::PyFtpServer(const Options& options) {
  root_ = dir_.File("root");
  fs::create_directory(root_);
  user_ = options.user.empty() ? "tide" : options.user;
  // A fresh password per server, so no test can pass by a guessed constant.
  std::random_device rd;
  password_ = options.password.empty()
                  ? "pw-" + std::to_string(rd()) + "-" + std::to_string(rd())
                  : options.password;

  std::vector<std::string> args = {kPython, ScriptPath("ftp_server.py"),
                                   "--root", root_, "--user", user_,
                                   "--password", password_,
                                   "--exit-on-stdin-eof"};
  if (!options.masquerade.empty()) {
    args.push_back("--masquerade");
    args.push_back(options.masquerade);
  }
  if (options.no_rest) args.push_back("--no-rest");
  if (options.no_size) args.push_back("--no-size");
  if (options.max_sessions > 0) {
    args.insert(args.end(), {"--max-cons", std::to_string(options.max_sessions)});
  }
  if (!options.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  }
  if (options.max_sessions_per_address > 0) {
    args.insert(args.end(),
                {"--max-cons-per-ip", std::to_string(options.max_sessions_per_address)});
  }
  if (options.cut_seed >= 0) {
    args.insert(args.end(), {"--cut-seed", std::to_string(options.cut_seed), "--cut-chance",
                             std::to_string(options.cut_chance)});
  }

  int out_fd = -1;
  pid_ = Spawn(args, &out_fd, &stdin_fd_);
  try {
    std::string line = ReadLine(out_fd, std::chrono::seconds(15));
    port_ = std::stoi(line);
  } catch (...) {
    close(out_fd);
    StopChild();
    throw;
  }
  close(out_fd);
}

PyFtpServer::~PyFtpServer() { StopChild(); }

// ---- VsftpdServer -----------------------------------------------------------

std::string VsftpdServer::Unavailable() {
  if (geteuid() != 0) return "vsftpd tests need root (they add a local user)";
  if (access(kVsftpd, X_OK) != 0) {
    return std::string(kVsftpd) + " is missing (run scripts/setup.sh)";
  }
  return "";
}

VsftpdServer::VsftpdServer(const Options& options) {
  std::string why = Unavailable();
  if (!why.empty()) throw Failure(why);

  // The user's name and password, two lines.
  std::string command = "bash '" + ScriptPath("vsftpd_user.sh") + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw Failure("cannot run vsftpd_user.sh");
  char buf[256];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  if (pclose(p) != 0) throw Failure("vsftpd_user.sh failed");
  std::istringstream lines(out);
  std::getline(lines, user_);
  std::getline(lines, password_);
  if (user_.empty() || password_.empty()) throw Failure("vsftpd_user.sh output");
  std::string ids_command = "id -u " + user_ + "; id -g " + user_;
  p = popen(ids_command.c_str(), "r");
  unsigned uid = 0, gid = 0;
  if (!p || fscanf(p, "%u %u", &uid, &gid) != 2) {
    if (p) pclose(p);
    throw Failure("cannot look up " + user_);
  }
  pclose(p);
  uid_ = uid;
  gid_ = gid;

  // The user enters its root before the chroot: let it pass our folder.
  chmod(dir_.path().c_str(), 0755);
  root_ = dir_.File("root");
  fs::create_directory(root_);
  Own(root_);
  const std::string empty_dir = dir_.File("empty");
  fs::create_directory(empty_dir);
  const std::string config = dir_.File("vsftpd.conf");

  // Names this server alone (see Greets).
  const std::string banner = "tide test vsftpd " + std::to_string(getpid()) + "." +
                             std::to_string(reinterpret_cast<uintptr_t>(this));
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::ofstream conf(config, std::ios::trunc);
    conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
         << "listen_port=" << port_ << "\n"
         << "background=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
         << "write_enable=YES\nlocal_umask=022\n"
         << "local_root=" << root_ << "\n"
         << "chroot_local_user=YES\nallow_writeable_chroot=YES\n"
         << "secure_chroot_dir=" << empty_dir << "\n"
         << "pasv_enable=YES\npasv_address=127.0.0.1\n"
         << "seccomp_sandbox=NO\n"
         // No such file in /etc/pam.d: PAM falls back to "other" (pam_unix).
         << "pam_service_name=tide-vsftpd-test\n"
         << "xferlog_enable=NO\ndirmessage_enable=NO\n"
         << "connect_from_port_20=NO\n"
         << "delay_failed_login=0\n"
         << "max_clients=" << options.max_sessions << "\nmax_per_ip=" << options.max_sessions_per_address << "\n"
         << "ftpd_banner=" << banner << "\n";
    if (!options.tls_cert.empty()) {
      conf << "ssl_enable=YES\n"
           << "rsa_cert_file=" << options.tls_cert << "\n"
           << "rsa_private_key_file=" << options.tls_key << "\n"
           << "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
           << "require_ssl_reuse=YES\n";
    }
    conf.close();
    chmod(config.c_str(), 0600);

    pid_ = Spawn({kVsftpd, config}, nullptr, nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (Exited(pid_)) break;  // port taken meanwhile: try another
      if (Greets(port_, "220 " + banner)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    StopChild();
  }
  throw Failure("vsftpd did not start");
}

VsftpdServer::~VsftpdServer() { StopChild(); }

void VsftpdServer::Own(const std::string& path) {
  // Giving a file to another user takes root, which the constructor has made sure of through
  // Unavailable.
  if (chown(path.c_str(), uid_, gid_) != 0) {
    throw Failure("chown " + path + ": " + std::strerror(errno));
  }
}

}  // namespace tide::test
