// The entry of tide on POSIX: the arguments are UTF-8 already. SIGINT,
// SIGTERM and SIGHUP ask the run to stop (the run cleans up and tide exits
// with 128 + the signal's number); a second one of the same kind is the
// operator insisting, and ends the process at once.
#include <signal.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/base/interruption.h"

namespace {

extern "C" void OnStopSignal(int signal_number) {
  tide::RequestInterruption(signal_number);
}

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked call returns, and the run looks at the request.
  // SA_RESETHAND: the next signal of the kind has its default effect.
  action.sa_flags = SA_RESETHAND;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old = {};
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CatchStopSignals();
  return tide::cli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
