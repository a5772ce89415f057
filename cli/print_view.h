// The run view of the tide tool. Log lines go to standard output (on Windows
// in the console's UTF-16, or the ANSI code page when redirected), one flush
// per line so that a pipe sees them at once; there is no gauge. Standard
// error gets why a connection failed and, when it is a terminal, a live
// progress line: the file in hand (bytes, of how many, percent), the whole
// batch (files, bytes), the current rate and the time left. The line is
// drawn in place with carriage returns, redrawn at least once a second even
// while nothing arrives (the rate then falls towards 0), wiped before each
// log line and when the view ends, so the terminal keeps only the log and,
// at the end, one summary line. Nothing of it reaches a redirected output.
// The run calls it from its one thread; a timer thread of the view redraws
// the line in between, so every call takes the view's lock.
#ifndef TIDE_CLI_PRINT_VIEW_H_
#define TIDE_CLI_PRINT_VIEW_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/run_view.h"

namespace tide::cli {

// What one progress line shows.
struct ProgressFigures {
  std::string name;       // the file in hand, as the run names it
  int64_t count = 0;      // its bytes moved so far
  int64_t size = -1;      // its size; 0 or less when not known
  double rate = 0;        // bytes per second over the last few seconds
  bool rate_known = false;  // false until the transfer ran a moment
  int file_number = 0;    // of the batch: 1 for its first file; 0 no batch
  int files = 0;          // files in the batch
  int64_t batch_bytes = 0;   // bytes the batch moved so far
  int64_t batch_total = -1;  // bytes the batch holds; -1 when not known
};

// The progress line for `figures`, at most `width` columns (the terminal's
// width less one, so that it never wraps): "2/5 ", the name (control
// characters, which the server chose, shown as '?'; shortened in the middle
// to leave room for the rest), the bytes, of how many and the percentage
// (clamped to 0..100) when the size is known, the rate once known, and the
// time left (of the batch when its bytes are known, else of the file;
// "--:--" while nothing moves), then the batch's bytes.
std::string ProgressLine(const ProgressFigures& figures, size_t width);

// The closing line on a terminal: "3 files, 24.0 MiB in 4.2 s (5.7 MiB/s)".
std::string SummaryLine(int files, int64_t bytes, double seconds);

// A size for people: "512 B", "1.5 KiB", "24.0 MiB".
std::string Bytes(double bytes);

class PrintView : public RunView {
 public:
  // `command` ("tide update") begins each line on standard error. The
  // progress line and the summary are drawn only with `show_progress` (a
  // terminal, and not silenced by the operator).
  PrintView(std::string command, bool show_progress);
  // Wipes a progress line still shown (a run that threw or was interrupted).
  ~PrintView() override;
  PrintView(const PrintView&) = delete;
  PrintView& operator=(const PrintView&) = delete;

  void Log(const std::string& line) override;
  void SetGauge(int) override {}
  void TransferPlan(int files, int64_t bytes) override;
  void TransferFile(const std::string& name) override;
  void TransferProgress(int64_t count, int64_t size, bool ended) override;
  void ConnectFailed(const std::string& host, const std::string& reason) override;

  // Wipes the progress line and, with show_progress, writes the summary:
  // `files` moved, the bytes every transfer moved, the time since the view
  // began. A negative `files` counts the files of every batch whose
  // transfer came to its end.
  void Finish(int files);
  // Wipes the progress line and says on standard error that the run was
  // interrupted by signal `signal_number` and `what` it was doing.
  void Interrupted(int signal_number, const std::string& what);

 private:
  using Clock = std::chrono::steady_clock;
  struct Sample {
    Clock::time_point at;
    int64_t moved;
  };

  void Redraw(Clock::time_point now);  // with mutex_ held
  void Draw(const std::string& text);  // with mutex_ held
  void Wipe();                         // with mutex_ held
  void Tick();                         // the timer thread

  const std::string command_;
  const bool show_progress_;
  const Clock::time_point began_;

  std::mutex mutex_;
  std::string file_;              // the transfer's name
  bool transferring_ = false;
  int64_t count_ = 0;             // bytes of the transfer in hand
  int64_t size_ = -1;
  Clock::time_point started_;     // the transfer's begin
  Clock::time_point drawn_at_;    // the last redraw
  size_t shown_columns_ = 0;      // width of the line on the terminal now
  int64_t moved_ = 0;             // bytes of the transfers that ended
  std::deque<Sample> samples_;    // for the current rate
  int plan_files_ = 0;            // the batch, once announced
  int64_t plan_bytes_ = -1;
  int file_number_ = 0;           // the batch's file in hand
  int files_done_ = 0;            // batch transfers that came to their end, all batches
  int64_t batch_moved_ = 0;       // bytes the batch's ended transfers moved
  bool in_batch_ = false;         // the transfer in hand is the batch's

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace tide::cli

#endif  // TIDE_CLI_PRINT_VIEW_H_
