// The run view of the tide tool: log lines on stdout (on Windows in the
// console's UTF-16, or the ANSI code page when redirected), one flush per line so
// that a pipe sees them at once; there is no gauge to show.
#ifndef TIDE_CLI_PRINT_VIEW_H_
#define TIDE_CLI_PRINT_VIEW_H_

#include <cstdio>
#include <string>

#include "common/os.h"
#include "common/run_view.h"

namespace tide::cli {

class PrintView : public RunView {
 public:
  void Log(const std::string& line) override {
    os::WriteStandard(stdout, line + "\n");
    std::fflush(stdout);
  }
  void SetGauge(int) override {}
};

}  // namespace tide::cli

#endif  // TIDE_CLI_PRINT_VIEW_H_
