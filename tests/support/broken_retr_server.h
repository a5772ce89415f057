// A scripted FTP server on loopback for the one fault a real server does not
// make on demand: a download that breaks off. It serves a fixed set of files
// from memory; the first RETR of the file named as fragile sends half of it
// and ends with 426, every later RETR honours REST and completes. It speaks
// just what the client sends (login, TYPE, SYST, PWD, CWD, NOOP, SIZE,
// PASV/EPSV, REST, RETR) and records every command line.
#ifndef TIDE_TESTS_SUPPORT_BROKEN_RETR_SERVER_H_
#define TIDE_TESTS_SUPPORT_BROKEN_RETR_SERVER_H_

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tide::test {

class BrokenRetrServer {
 public:
  // `files`: bare file name -> content (directories are ignored).
  BrokenRetrServer(std::map<std::string, std::string> files, std::string fragile);
  ~BrokenRetrServer();
  BrokenRetrServer(const BrokenRetrServer&) = delete;
  BrokenRetrServer& operator=(const BrokenRetrServer&) = delete;

  std::string host() const;
  std::vector<std::string> commands() const;

 private:
  void Serve();
  void Session(int control);

  std::map<std::string, std::string> files_;
  std::string fragile_;
  bool broken_once_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_BROKEN_RETR_SERVER_H_
