/*
 * Runs a small scripted FTP server on its own thread, so that a test can talk to it over loopback.
 * Serve accepts control connections one after another and hands each to Session, which reads a
 * line, records it, and answers by verb. A transfer spans several commands: PASV or EPSV opens a
 * listener, REST may set an offset, and RETR uses up both. The command log is shared with the
 * test's thread and guarded by a mutex.
 */
#include "tests/support/broken_retr_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tide::test {

namespace {

// Port 0 is left in the address, so the kernel picks a free port; getsockname then reads it back
// for the caller, who also owns the returned descriptor.
int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// One command line without its CR LF; empty when the peer closed.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  // Reading one byte at a time leaves later commands in the socket, so no buffer has to survive
  // between calls.
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    line->push_back(c);
  }
  return false;
}

}  // namespace

BrokenRetrServer::BrokenRetrServer(std::map<std::string, std::string> files,
                                   std::string fragile)
    : files_(std::move(files)), fragile_(std::move(fragile)) {
  listen_fd_ = ListenOnLoopback(&port_);
  // Started last, because Serve uses the listening descriptor at once.
  thread_ = std::thread([this] { Serve(); });
}

BrokenRetrServer::~BrokenRetrServer() {
  // The shutdown makes a blocked accept4 fail, which ends Serve. The join also waits for a running
  // Session, so the client must have closed its control connection or sent QUIT by then. The
  // descriptor is closed only once the thread no longer uses it.
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
}

std::string BrokenRetrServer::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> BrokenRetrServer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void BrokenRetrServer::Serve() {
  // One client at a time is all the update run needs.
  while (true) {
    const int control = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0) return;
    Session(control);
    close(control);
  }
}

void BrokenRetrServer::Session(int control) {
  SendAll(control, "220 scripted server\r\n");
  int passive_fd = -1;
  size_t offset = 0;
  std::string line;
  while (ReadLine(control, &line)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(line);
    }
    const size_t blank = line.find(' ');
    std::string verb = line.substr(0, blank);
    for (char& c : verb) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole argument is the key;
    // "/pub/a.txt" looks up "a.txt".
    const auto file = files_.find(argument.substr(argument.rfind('/') + 1));

    if (verb == "USER") {
      SendAll(control, "331 password please\r\n");
    } else if (verb == "PASS") {
      SendAll(control, "230 logged in\r\n");
    } else if (verb == "TYPE" || verb == "NOOP" || verb == "OPTS") {
      SendAll(control, "200 ok\r\n");
    } else if (verb == "SYST") {
      SendAll(control, "215 UNIX Type: L8\r\n");
    } else if (verb == "PWD") {
      SendAll(control, "257 \"/\" is the current directory\r\n");
    } else if (verb == "CWD") {
      SendAll(control, "250 ok\r\n");
    } else if (verb == "SIZE") {
      SendAll(control, file == files_.end()
                           ? std::string("550 no such file\r\n")
                           : "213 " + std::to_string(file->second.size()) + "\r\n");
    } else if (verb == "PASV" || verb == "EPSV") {
      if (passive_fd >= 0) close(passive_fd);
      int port = 0;
      passive_fd = ListenOnLoopback(&port);
      SendAll(control, verb == "EPSV"
                           ? "229 Entering Extended Passive Mode (|||" +
                                 std::to_string(port) + "|)\r\n"
                           : "227 Entering Passive Mode (127,0,0,1," +
                                 std::to_string(port / 256) + "," +
                                 std::to_string(port % 256) + ")\r\n");
    } else if (verb == "REST") {
      offset = std::stoul(argument);
      SendAll(control, "350 restarting\r\n");
    } else if (verb == "RETR") {
      if (file == files_.end() || passive_fd < 0) {
        SendAll(control, "550 no such file\r\n");
        continue;
      }
      SendAll(control, "150 opening data connection\r\n");
      const int data = accept4(passive_fd, nullptr, nullptr, SOCK_CLOEXEC);
      close(passive_fd);
      passive_fd = -1;
      const std::string& content = file->second;
      // The clamp matters because substr throws when the start lies past the end; an offset beyond
      // the content yields an empty rest.
      const std::string rest = content.substr(std::min(offset, content.size()));
      offset = 0;
      // The flag belongs to the server, not the session, so a client that reconnects gets the
      // complete transfer. With 10 bytes and REST 4, rest holds 6 and the broken attempt sends 3.
      if (file->first == fragile_ && !broken_once_) {
        broken_once_ = true;
        SendAll(data, rest.substr(0, rest.size() / 2));
        close(data);
        SendAll(control, "426 connection closed; transfer aborted\r\n");
      } else {
        SendAll(data, rest);
        close(data);
        SendAll(control, "226 transfer complete\r\n");
      }
    } else if (verb == "QUIT") {
      SendAll(control, "221 bye\r\n");
      break;
    } else {
      SendAll(control, "502 not implemented\r\n");
    }
  }
  if (passive_fd >= 0) close(passive_fd);
}

}  // namespace tide::test
