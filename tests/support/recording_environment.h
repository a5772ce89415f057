// The runs' environments for tests: every wait, program end and program
// start is recorded instead of done, so a test asserts them without waiting,
// ending or starting anything, and can act at a wait through on_sleep.
#ifndef TIDE_TESTS_SUPPORT_RECORDING_ENVIRONMENT_H_
#define TIDE_TESTS_SUPPORT_RECORDING_ENVIRONMENT_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "publisher/publish_run.h"
#include "updater/update_run.h"

namespace tide::test {

class RecordingUpdaterEnvironment : public updater::UpdaterEnvironment {
 public:
  // The pass's helper connections wait here too, each on its own thread.
  void Sleep(int milliseconds) override {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    sleeps.push_back(milliseconds);
    if (on_sleep) on_sleep(milliseconds);
  }
  void KillProgram(const std::string& program_name) override { kills.push_back(program_name); }
  void StartProgram(const std::string& path) override { starts.push_back(path); }
  std::string ExecutablePath() override { return exe; }
  std::string MachineName() override { return machine; }
  std::chrono::system_clock::time_point Now() override {
    return now ? *now : std::chrono::system_clock::now();
  }

  std::vector<int> sleeps;
  std::vector<std::string> kills;
  std::vector<std::string> starts;
  // The updater's own executable; by default a path no test installs to.
#ifdef _WIN32
  std::string exe = "C:\\Tide\\TIDE_PULL.exe";
#else
  std::string exe = "/opt/Tide/TIDE_PULL";
#endif
  // The name that picks the first of a slot's several servers.
  std::string machine = "test-machine";
  // The updater's clock, which a signature's expiry is compared with;
  // unset: the system's.
  std::optional<std::chrono::system_clock::time_point> now;
  // Called at each wait, once it is recorded.
  std::function<void(int)> on_sleep;

 private:
  std::mutex sleep_mutex_;
};

class RecordingPublisherEnvironment : public publisher::PublisherEnvironment {
 public:
  void Sleep(int milliseconds) override {
    sleeps.push_back(milliseconds);
    if (on_sleep) on_sleep(milliseconds);
  }

  std::vector<int> sleeps;
  // Called at each wait, once it is recorded.
  std::function<void(int)> on_sleep;
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_RECORDING_ENVIRONMENT_H_
