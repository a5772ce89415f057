#include "tests/support/unused_port.h"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tide::test {

int UnusedPort() {
#ifdef _WIN32
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  const SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  const bool opened = fd != INVALID_SOCKET;
  int length = sizeof(sockaddr_in);
#else
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool opened = fd >= 0;
  socklen_t length = sizeof(sockaddr_in);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      opened && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (!bound) {
#ifdef _WIN32
    if (opened) closesocket(fd);
    WSACleanup();
#else
    if (opened) close(fd);
#endif
    throw std::runtime_error("no loopback port could be bound");
  }
  // Held, not closed: closed, the number is free for anyone's next bind.
  // The socket (and on Windows the library) goes with the process.
  return ntohs(address.sin_port);
}

}  // namespace tide::test
