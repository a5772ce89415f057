// The terminal: reading a secret with echo switched off, and telling
// whether standard error is a terminal and how wide.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/base/errors.h"
#include "common/platform/os.h"

namespace tide::os {
namespace {

// The terminal's settings while echo is off, so a signal handler can put
// them back before the process dies of Ctrl-C.
int g_tty_fd = -1;
struct termios g_saved_termios;

extern "C" void RestoreTerminalAndReraise(int signal_number) {
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_termios);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a prompt that cannot be shown does not stop the reading
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string ReadSecretLine(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    throw IoError(std::string("no terminal to read from: ") +
                  std::strerror(errno));
  }
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    const int error = errno;
    ::close(fd);
    throw IoError(std::string("cannot read the terminal settings: ") +
                  std::strerror(error));
  }
  WriteAll(fd, prompt);

  g_saved_termios = saved;
  g_tty_fd = fd;
  struct sigaction restore = {};
  restore.sa_handler = RestoreTerminalAndReraise;
  sigemptyset(&restore.sa_mask);
  struct sigaction old_int, old_term, old_hup, old_quit;
  sigaction(SIGINT, &restore, &old_int);
  sigaction(SIGTERM, &restore, &old_term);
  sigaction(SIGHUP, &restore, &old_hup);
  sigaction(SIGQUIT, &restore, &old_quit);

  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  tcsetattr(fd, TCSAFLUSH, &quiet);

  std::string line;
  int error = 0;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0 || c == '\n') break;
    if (c != '\r') line.push_back(c);
  }

  tcsetattr(fd, TCSAFLUSH, &saved);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  g_tty_fd = -1;
  ::close(fd);
  if (error != 0) {
    throw IoError(std::string("cannot read from the terminal: ") +
                  std::strerror(error));
  }
  return line;
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int StandardErrorColumns() {
  struct winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace tide::os
