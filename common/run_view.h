// What a run sees of its window: a log box and a 0..100 gauge. The Qt windows
// give a queued adapter, tests a recorder, the tide command line a printer.
// Calls come from the run's worker thread, in order.
#ifndef TIDE_COMMON_RUN_VIEW_H_
#define TIDE_COMMON_RUN_VIEW_H_

#include <string>

namespace tide {

class RunView {
 public:
  virtual ~RunView() = default;
  // Appends `line` as the new last line of the log.
  virtual void Log(const std::string& line) = 0;
  // Passes a value to the gauge, which ignores values outside 0..100.
  virtual void SetGauge(int value) = 0;
  // Why a step whose failure line was just logged failed (e.g. an untrusted
  // TLS certificate), for views that can show it apart from the log: tide
  // prints it on standard error. The windows show only the log.
  virtual void Detail(const std::string& /*reason*/) {}
};

}  // namespace tide

#endif  // TIDE_COMMON_RUN_VIEW_H_
