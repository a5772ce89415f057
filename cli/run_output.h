// Where a tide run's words go besides the log it prints: the operator's
// choice of quiet or verbose output, a log file with times that timers'
// runs append to, and the FTP dialogue for -v. The run itself stays the
// same; this view only decides who sees what. Used from the run's thread.
#ifndef TIDE_CLI_RUN_OUTPUT_H_
#define TIDE_CLI_RUN_OUTPUT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli/options.h"
#include "cli/print_view.h"
#include "common/base/run_view.h"
#include "common/net/ftp_client.h"

namespace tide::cli {

// A file that lines are appended to, whole lines in one write, so that
// runs sharing the file never interleave within a line. UTF-8; "\n" line
// ends, CR LF on Windows. Not locked: its owner serialises the calls.
class LogFile {
 public:
  // Opens `path` for appending, creating it when missing; throws IoError.
  explicit LogFile(const std::string& path);
  // Writes what is held.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // Holds `line` and a line break for the next Flush.
  void Append(const std::string& line);
  // The bytes held.
  size_t Held() const { return held_.size(); }
  // Writes the lines held in one write. A failed or short write is not
  // retried (the rest would land after another run's line) and the run goes
  // on; the first failure is kept for the end of the run.
  void Flush();
  // "cannot write the log file PATH: why (N line(s) lost)" once a line was
  // lost, else nothing. Flush first: held lines are not counted.
  std::optional<std::string> Failure() const;

 private:
  // One write of `out`; returns the bytes written, `why` set when fewer.
  size_t Write(const std::string& out, std::string& why);

  intptr_t handle_;  // the descriptor, or the HANDLE on Windows
  const std::string path_;
  std::string held_;
  std::string first_failure_;
  int lost_lines_ = 0;
};

// `text` as it may reach a log, a terminal or a report: every control
// character (C0, DEL, C1), which a server may have put in a reply or a file
// name, shown escaped ("\n", "\r", "\x1B", "\u009B"), so that it can
// neither break a line nor drive a terminal. TAB stays (the run's own lines
// hold it) and so does every other byte.
std::string Printable(std::string_view text);

// The text of a failure `e` that stopped a run while `doing` (e.g.
// "updating prog from ftp.example.org"; empty when between its steps):
// "stopped while DOING: COMMAND failed: REPLY" for a server's refusal,
// "stopped while DOING: WHY" for the rest, whose text names the local file.
std::string StoppedWhile(const std::string& doing, const std::exception& e);

// ISO 8601 local time with its offset from UTC, to the millisecond:
// "2026-12-16T14:05:09.042+08:00".
std::string LocalTimestamp(std::chrono::system_clock::time_point time);

struct OutputChoice {
  bool quiet = false;    // no log lines and no progress: failures only
  bool verbose = false;  // the FTP dialogue on standard error
  // Log lines go to standard error: standard output carries the report.
  bool log_to_stderr = false;
};

// The output options of a command that runs (--report FILE, --log FILE, -q,
// -v), declared and checked alike wherever they are offered.
struct OutputOptions {
  std::optional<std::string> report;  // "-": standard output
  std::optional<std::string> log;
  OutputChoice choice;

  // Declares them on `parser`: --report, --log, --quiet, --verbose.
  void Declare(OptionParser& parser);
  // Once parsed: the message for the user when they do not go together,
  // or nothing. "--report -" sends the log lines to standard error.
  std::optional<std::string> Check();
};

// Opens the --log file `path` into `log` when one was given. Returns why it
// cannot be opened.
std::optional<std::string> OpenLogFile(const std::optional<std::string>& path,
                                       std::unique_ptr<LogFile>& log);

class CommandView : public RunView, public FtpDialogueObserver {
 public:
  // `command` ("tide update") begins the lines on standard error. `log`
  // (may be null, not owned) receives every log line and failure with its
  // time and the slot `slot_name` names at that moment.
  CommandView(std::string command, const OutputChoice& choice, LogFile* log,
              std::function<std::string()> slot_name);
  // Writes the lines still held.
  ~CommandView() override;
  CommandView(const CommandView&) = delete;
  CommandView& operator=(const CommandView&) = delete;

  void Log(const std::string& line) override;
  void SetGauge(int value) override { print_.SetGauge(value); }
  void TransferPlan(int files, int64_t bytes) override { print_.TransferPlan(files, bytes); }
  void TransferFile(const std::string& name) override { print_.TransferFile(name); }
  void TransferProgress(int64_t count, int64_t size, bool ended) override;
  void ConnectFailed(const std::string& host, const std::string& reason) override;
  void SourceFailed(const std::string& reason) override { Failure(reason); }
  // With -v: how each updated file came and the bytes it took.
  void FileArrived(const std::string& name, const std::string& way, int64_t bytes) override;
  void SlotStepFailed(const std::string& reason) override { Failure(reason); }

  void CommandSent(const std::string& line) override { Dialogue("> ", line); }
  void ReplyRead(const std::string& line) override { Dialogue("< ", line); }
  void StateChanged(const std::string& what) override { Dialogue("* ", what); }

  // A failure the operator must see whatever the choice: "command: text" on
  // standard error, and into the log file.
  void Failure(const std::string& text);
  // A line of the command's own result (a dry run's plan): standard output,
  // or standard error when that carries the log. Not shown when quiet.
  void Result(const std::string& line);
  // Into the log file only.
  void Note(const std::string& line);
  // Ends the progress line with the run's summary on a terminal (PrintView).
  void Finish(int files);
  // Says that signal `signal_number` stopped the run `what` was doing, on
  // standard error whatever the choice, and into the log file.
  void Interrupted(int signal_number, const std::string& what);
  // The end of a run with `status`: a log file that lost lines is told on
  // standard error and turns a success (0, or 5 for a dry run's pending
  // updates) into 3, the reason then in `stopped_by`. Returns the exit
  // status.
  int CheckLog(int status, std::string& stopped_by);

 private:
  void Dialogue(const char* mark, const std::string& line);
  void NoteHeld(const std::string& line);  // Note with mutex_ held
  // Writes the held lines out: before anything else is written to standard
  // output or error, so that the order of the lines stays as they came.
  void FlushHeld();  // with mutex_ held
  void Hold();       // after a line was held, with mutex_ held
  void Flusher();    // the thread that writes held lines kHoldFor after the first

  const std::string command_;
  const OutputChoice choice_;
  LogFile* const log_;
  const std::function<std::string()> slot_name_;
  // Log lines for standard output are held only where no progress line is
  // drawn between them.
  const bool show_progress_;
  PrintView print_;

  // Log lines are held for a moment and written together: a burst of them
  // (a long list of files that are up to date) costs a few writes, and none
  // is held longer than kHoldFor, whatever the run waits for meanwhile.
  std::mutex mutex_;
  std::string held_out_;  // for standard output
  bool holding_ = false;  // lines are held (here or in the log file)
  std::chrono::steady_clock::time_point held_since_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace tide::cli

#endif  // TIDE_CLI_RUN_OUTPUT_H_
