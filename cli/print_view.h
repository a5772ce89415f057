// The run view of the tide tool. Log lines go to standard output (on Windows
// in the console's UTF-16, or the ANSI code page when redirected), one flush
// per line so that a pipe sees them at once; there is no gauge. Standard
// error gets why a connection failed and, when it is a terminal, a live
// progress line for each transfer (name, bytes, percent, rate), drawn in
// place with carriage returns and wiped when the transfer ends, so the
// terminal keeps only the log. Used from the run's one thread.
#ifndef TIDE_CLI_PRINT_VIEW_H_
#define TIDE_CLI_PRINT_VIEW_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "common/platform/os.h"
#include "common/base/run_view.h"

namespace tide::cli {

class PrintView : public RunView {
 public:
  // `command` ("tide update") begins each line on standard error. Progress
  // lines are drawn only with `show_progress`.
  PrintView(std::string command, bool show_progress);
  // Wipes a progress line still shown (a run that threw).
  ~PrintView() override;
  PrintView(const PrintView&) = delete;
  PrintView& operator=(const PrintView&) = delete;

  void Log(const std::string& line) override;
  void SetGauge(int) override {}
  void TransferFile(const std::string& name) override;
  void TransferProgress(int64_t count, int64_t size, bool ended) override;
  void ConnectFailed(const std::string& host, const std::string& reason) override;

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(const std::string& text);
  void Wipe();

  const std::string command_;
  const bool show_progress_;
  std::string file_;             // the transfer's name
  bool transferring_ = false;
  Clock::time_point started_;    // the transfer's begin
  Clock::time_point drawn_at_;   // the last redraw
  size_t shown_columns_ = 0;     // width of the line on the terminal now
};

// The progress line of a transfer: `name` (shortened in the middle to at
// most 32 columns), the bytes moved, of how many and the percentage when
// `size` is known (above 0), and the mean rate once `seconds` is above 0.
// Percentages outside 0..100 are shown clamped; control characters of the
// name (which the server chose) are shown as '?'.
std::string ProgressLine(const std::string& name, int64_t count, int64_t size,
                         double seconds);

// Columns `text` (UTF-8) takes on a terminal: East Asian wide characters
// take two, every other character one.
size_t TerminalColumns(const std::string& text);

}  // namespace tide::cli

#endif  // TIDE_CLI_PRINT_VIEW_H_
