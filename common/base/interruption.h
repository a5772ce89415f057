// Interruption: an operator's Ctrl-C (SIGINT), a SIGTERM, a closed console.
// The process entry turns the signal or console event into a request here;
// the FTP client's waits and the runs between their steps look at it and
// throw Interrupted, and each run removes its working files on the way out.
// Any thread, and a signal handler, may request; any thread may look.
#ifndef TIDE_COMMON_BASE_INTERRUPTION_H_
#define TIDE_COMMON_BASE_INTERRUPTION_H_

#include <stdexcept>

namespace tide {

// Thrown where a wait or a step sees an interruption request. Deliberately
// not a tide::Error: the guarded steps that take an Error for a failed
// attempt must let it through to the run, which cleans up and stops.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal_number);
  // The number of the signal that asked (SIGINT, SIGTERM, ...).
  int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

// Records a request to stop, by `signal_number` (above 0). The first request
// wins. Async-signal-safe: one lock-free atomic store.
void RequestInterruption(int signal_number) noexcept;

// The signal number of the request, or 0 when none was made.
int InterruptionSignal() noexcept;

// Throws Interrupted when a request was made.
void ThrowIfInterrupted();

// Forgets a request (tests, which interrupt more than one run).
void ClearInterruption() noexcept;

}  // namespace tide

#endif  // TIDE_COMMON_BASE_INTERRUPTION_H_
