// A scripted FTP server for faults that real servers do not make on demand
// (a 426 in mid-transfer, silence, over-long or odd replies). It listens on a
// free loopback port and runs a test's script for one control connection
// on its own thread. Failures inside the script are kept for failure().
#ifndef TIDE_TESTS_SUPPORT_SCRIPTED_FTP_SERVER_H_
#define TIDE_TESTS_SUPPORT_SCRIPTED_FTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tide::test {

// The server's side of one control connection, used by a script.
class ScriptedSession {
 public:
  ScriptedSession(int control_fd, bool ipv6);
  ~ScriptedSession();

  // Sends `text` followed by CR LF.
  void Reply(const std::string& text);
  // Sends `bytes` on the control connection as they are (a reply in pieces).
  void SendRaw(const std::string& bytes);
  // The next command line without its end; "" when the client closed.
  std::string Command();
  // Reads the next command, which must begin with `prefix`, and answers.
  void Expect(const std::string& prefix, const std::string& reply);
  // Greeting, USER/PASS, TYPE I, SYST: a normal login.
  void Login();
  // Answers the next PASV (EPSV over IPv6 unless `pasv_only`) with a data
  // port on loopback. The PASV reply names `address` ("127,0,0,1" style).
  void Passive(const std::string& address = "127,0,0,1", bool pasv_only = false);
  // Accepts the data connection opened after Passive().
  void AcceptData();
  void SendData(const std::string& bytes);
  void CloseData();
  // Waits until the client closes the control connection (or `limit`).
  void WaitForClose(std::chrono::milliseconds limit);

  // Every command line the client sent so far.
  std::vector<std::string> commands() const;

 private:
  int control_;
  bool ipv6_;
  int listener_ = -1;
  int data_ = -1;
  std::string unread_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

class ScriptedFtpServer {
 public:
  using Script = std::function<void(ScriptedSession&)>;
  // Listens on 127.0.0.1 (or ::1 with `ipv6`) and runs `script` for the
  // first connection.
  explicit ScriptedFtpServer(Script script, bool ipv6 = false);
  // Closes every socket, which ends a script that still waits, and joins.
  ~ScriptedFtpServer();

  std::string host() const;
  // Empty, or what went wrong inside the script.
  std::string failure();
  // The commands the client sent (valid once the script ended).
  std::vector<std::string> commands();
  // Waits for the script to end.
  void Join();

 private:
  int port_ = 0;  // set by the listener's initializer below
  int listener_;
  bool ipv6_;
  std::thread thread_;
  std::mutex mutex_;
  std::string failure_;
  std::vector<std::string> commands_;
  std::atomic<int> session_fd_{-1};
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_SCRIPTED_FTP_SERVER_H_
