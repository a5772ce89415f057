// A run view for tests: keeps every log line and gauge value in order.
#ifndef TIDE_TESTS_SUPPORT_RECORDING_VIEW_H_
#define TIDE_TESTS_SUPPORT_RECORDING_VIEW_H_

#include <string>
#include <vector>

#include "common/base/run_view.h"

namespace tide::test {

class RecordingView : public RunView {
 public:
  void Log(const std::string& line) override { lines.push_back(line); }
  void SetGauge(int value) override { gauge.push_back(value); }
  std::vector<std::string> lines;
  std::vector<int> gauge;
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_RECORDING_VIEW_H_
