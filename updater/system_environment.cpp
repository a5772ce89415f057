// The update run's effects on the real machine.
#include <algorithm>

#include "common/platform/os.h"
#include "updater/process_terminator.h"
#include "updater/update_run.h"

namespace tide::updater {

namespace {

// Hands pauses, program stops and starts, and the executable path to the platform layer, while
// machine name and clock come from the base class.
class SystemUpdaterEnvironment : public UpdaterEnvironment {
 public:
  // A negative pause, say -5, becomes 0.
  void Sleep(int milliseconds) override { os::SleepMs(std::max(0, milliseconds)); }
  void KillProgram(const std::string& program_name) override {
    // Unqualified, the name would find this member and recurse without end.
    updater::KillProgram(program_name);
  }
  void StartProgram(const std::string& path) override { os::StartDetached(path); }
  std::string ExecutablePath() override { return os::ExecutablePath(); }
};

}  // namespace

std::string UpdaterEnvironment::MachineName() { return os::MachineName(); }

std::chrono::system_clock::time_point UpdaterEnvironment::Now() {
  return std::chrono::system_clock::now();
}

UpdaterEnvironment& SystemEnvironment() {
  // Built once, on the first call, even when threads race.
  static SystemUpdaterEnvironment environment;
  return environment;
}

}  // namespace tide::updater
