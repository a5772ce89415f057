// The failures of the system. Every failure that a run may catch travels as a
// tide::Error (or a subclass) whose what() is a message a person can read:
// it names the file, or holds the FTP server's reply text or the socket error.
// No message ever holds a password.
#ifndef TIDE_COMMON_BASE_ERRORS_H_
#define TIDE_COMMON_BASE_ERRORS_H_

#include <stdexcept>
#include <string>
#include <utility>

namespace tide {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A local file or folder could not be read, written, created or renamed.
class IoError : public Error {
 public:
  using Error::Error;
};

// A text holds a character that the ANSI code page cannot hold (Windows):
// the name is refused rather than written with "?" in its place.
class EncodingError : public IoError {
 public:
  using IoError::IoError;
};

// An FTP command failed: an unexpected reply (what() holds the reply text),
// a socket failure, or a time-out.
class FtpError : public Error {
 public:
  // `reply_code` is the server's three-digit code, or 0 when no reply caused
  // the failure (socket error, time-out, over-long line). `command` is the
  // command that drew the reply, as the dialogue shows it (the password
  // masked), for the operator to see what failed; empty when none did.
  FtpError(const std::string& message, int reply_code = 0, std::string command = {})
      : Error(message), reply_code_(reply_code), command_(std::move(command)) {}
  int reply_code() const { return reply_code_; }
  const std::string& command() const { return command_; }

 private:
  int reply_code_;
  std::string command_;
};

}  // namespace tide

#endif  // TIDE_COMMON_BASE_ERRORS_H_
