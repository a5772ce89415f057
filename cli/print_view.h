// The run view of the tide tool: log lines on stdout, one flush per line so
// that a pipe sees them at once; the reasons behind failures on stderr;
// there is no gauge to show.
#ifndef TIDE_CLI_PRINT_VIEW_H_
#define TIDE_CLI_PRINT_VIEW_H_

#include <cstdio>
#include <string>

#include "common/run_view.h"

namespace tide::cli {

class PrintView : public RunView {
 public:
  void Log(const std::string& line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void SetGauge(int) override {}
  void Detail(const std::string& reason) override {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", reason.c_str());
  }
};

}  // namespace tide::cli

#endif  // TIDE_CLI_PRINT_VIEW_H_
