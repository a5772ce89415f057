/*
 * Decides where each line of a run goes (terminal, log file or both) and escapes it on the way.
 * Log lines gather in memory first, and a second thread writes them a moment later; mutex_ guards
 * what the two threads share. Before CommandView itself writes to standard error, it flushes the
 * held lines, so that the order stays as they came. At the end CheckLog flushes once more and lets
 * lost log lines change the exit status.
 */
#include "cli/run_output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "cli/exit_status.h"
#include "common/base/errors.h"
#include "common/platform/os.h"

namespace tide::cli {
namespace {

// How long a log line may be held before it is written: short enough that
// a line before a wait (for the lock, a reply, a program to end) shows as
// it begins, long enough that a burst of lines shares a write.
constexpr std::chrono::milliseconds kHoldFor{20};
// Held lines are written at once when they reach this many bytes.
constexpr size_t kHeldMost = 64 * 1024;

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escape[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control in UTF-8 (0x9B starts a terminal sequence as ESC [ does).
      std::snprintf(escape, sizeof escape, "\\u%04X", next);
      out += escape;
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string StoppedWhile(const std::string& doing, const std::exception& e) {
  std::string why = e.what();
  const auto* ftp = dynamic_cast<const FtpError*>(&e);
  if (ftp != nullptr && !ftp->command().empty()) why = ftp->command() + " failed: " + why;
  return doing.empty() ? why : "stopped while " + doing + ": " + why;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          time.time_since_epoch()).count() % 1000;
  // Copied at once: localtime and gmtime may share one static buffer, so a kept pointer could show
  // UTC fields as local ones.
  const std::tm local = *std::localtime(&seconds);
  const std::tm utc = *std::gmtime(&seconds);
  // The offset from the fields themselves: %z is not an offset everywhere.
  const int day = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1)
                                                : local.tm_yday - utc.tm_yday;
  // Minutes east of UTC. Local 1 January 02:00 against 31 December 18:00 UTC gives day 1 and 1440
  // + (2 - 18) * 60 = 480, printed as +08:00. Only the year tells the day's direction there, as
  // tm_yday restarts at 0.
  const int offset = day * 1440 + (local.tm_hour - utc.tm_hour) * 60 +
                     (local.tm_min - utc.tm_min);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(millis < 0 ? 0 : millis),
                offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
  return text;
}

void OutputOptions::Declare(OptionParser& parser) {
  parser.Value("--report", &report);
  parser.Value("--log", &log);
  parser.Flag("--quiet", &choice.quiet, 'q');
  parser.Flag("--verbose", &choice.verbose, 'v');
}

// Call it after parsing and before a CommandView is built: the view copies the choice, so a
// log_to_stderr set later would not reach it.
std::optional<std::string> OutputOptions::Check() {
  if (choice.quiet && choice.verbose) return "--quiet and --verbose exclude each other";
  if (report && report->empty()) return "--report needs a FILE";
  if (log && log->empty()) return "--log needs a FILE";
  choice.log_to_stderr = report == "-";
  return std::nullopt;
}

std::optional<std::string> OpenLogFile(const std::optional<std::string>& path,
                                       std::unique_ptr<LogFile>& log) {
  if (!path) return std::nullopt;
  try {
    log = std::make_unique<LogFile>(*path);
  } catch (const Error& e) {
    return e.what();
  }
  return std::nullopt;
}

// Members are built in the order the class declares them. flusher_ is declared last, so that its
// thread starts when the mutex, condition and flags it uses exist; show_progress_ must likewise
// stay ahead of print_, which takes it.
CommandView::CommandView(std::string command, const OutputChoice& choice, LogFile* log,
                         std::function<std::string()> slot_name)
    : command_(std::move(command)),
      choice_(choice),
      log_(log),
      slot_name_(std::move(slot_name)),
      show_progress_(!choice.quiet && !choice.verbose && !choice.log_to_stderr &&
                     os::StandardErrorIsTerminal()),
      print_(command_, show_progress_),
      flusher_([this] { Flusher(); }) {}

// The lock must be released before join, since the thread needs mutex_ to leave its wait. Held
// lines are flushed here because Flusher returns without writing once stopping_ is set.
CommandView::~CommandView() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    FlushHeld();
  }
  wake_.notify_all();
  flusher_.join();
}

void CommandView::Flusher() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!holding_) {
      wake_.wait(lock);
      continue;
    }
    // Woken early when the lines were written meanwhile, or at the end.
    const auto due = held_since_ + kHoldFor;
    // False means the time is up with lines still held. If those lines were written and new ones
    // held before this thread looked, the old `due` still stands, so the new ones go out early,
    // never late.
    if (wake_.wait_until(lock, due, [this] { return stopping_ || !holding_; })) continue;
    FlushHeld();
  }
}

// Only the first held line sets the time, so later ones do not push the deadline back. A line
// bound for both standard output and the log file counts in both sizes.
void CommandView::Hold() {
  const size_t held = held_out_.size() + (log_ != nullptr ? log_->Held() : 0);
  if (held >= kHeldMost) {
    FlushHeld();
  } else if (!holding_) {
    holding_ = true;
    held_since_ = std::chrono::steady_clock::now();
    wake_.notify_one();
  }
}

// Clearing holding_ sends Flusher back to its untimed wait and lets the next Hold start a new
// period.
void CommandView::FlushHeld() {
  if (!held_out_.empty()) {
    // On Windows: UTF-16 on a console, the ANSI code page when redirected.
    os::WriteStandard(stdout, held_out_);
    std::fflush(stdout);
    held_out_.clear();
  }
  if (log_ != nullptr) log_->Flush();
  holding_ = false;
}

void CommandView::Log(const std::string& text) {
  const std::string line = Printable(text);
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before the quiet test, so that a quiet run still gets the line in its log file.
  NoteHeld(line);
  if (choice_.quiet) return;
  if (choice_.log_to_stderr) {
    FlushHeld();
    os::WriteStandard(stderr, line + "\n");
    std::fflush(stderr);
  } else if (show_progress_) {
    FlushHeld();
    print_.Log(line);
  } else {
    held_out_ += line;
    held_out_ += '\n';
    Hold();
  }
}

void CommandView::TransferProgress(int64_t count, int64_t size, bool ended) {
  print_.TransferProgress(count, size, ended);
}

void CommandView::ConnectFailed(const std::string& host, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushHeld();
  print_.ConnectFailed(Printable(host), Printable(reason));
  NoteHeld("connection to " + host + " failed: " + reason);
}

void CommandView::FileArrived(const std::string& name, const std::string& way,
                              int64_t bytes) {
  const char* how = way == "patch" ? "a patch" : way == "copy" ? "a compressed copy" : "the file";
  Dialogue("* ", name + " came as " + how + ", " +
                     (bytes < 0 ? std::string("? ") : std::to_string(bytes) + " ") + "bytes");
}

void CommandView::Failure(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushHeld();
  // FlushHeld flushes stdout only when it had lines for it; this pushes out anything else left in
  // the buffer.
  std::fflush(stdout);
  os::WriteStandard(stderr, command_ + ": " + Printable(text) + "\n");
  std::fflush(stderr);
  NoteHeld(text);
  FlushHeld();
}

void CommandView::Result(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  NoteHeld(line);
  FlushHeld();
  if (choice_.quiet) return;
  std::FILE* stream = choice_.log_to_stderr ? stderr : stdout;
  os::WriteStandard(stream, Printable(line) + "\n");
  std::fflush(stream);
}

void CommandView::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  NoteHeld(line);
}

// Needs mutex_ held, as LogFile has no lock. slot_name_ runs under it too and must not call a
// method of this view that locks, because std::mutex is not recursive.
void CommandView::NoteHeld(const std::string& line) {
  if (log_ == nullptr) return;
  const std::string slot = slot_name_ ? slot_name_() : std::string();
  // Every line of the file is one line: a server's line break or terminal
  // sequence is shown escaped, never written.
  log_->Append(LocalTimestamp(std::chrono::system_clock::now()) + " [" +
               Printable(slot.empty() ? "-" : slot) + "] " + Printable(line));
  Hold();
}

// The dialogue goes to standard error only, never into the log file.
void CommandView::Dialogue(const char* mark, const std::string& line) {
  if (!choice_.verbose) return;
  std::lock_guard<std::mutex> lock(mutex_);
  FlushHeld();
  std::fflush(stdout);
  os::WriteStandard(stderr, mark + Printable(line) + "\n");
  std::fflush(stderr);
}

void CommandView::Finish(int files) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushHeld();
  print_.Finish(files);
}

std::optional<std::string> LogFile::Failure() const {
  if (lost_lines_ == 0) return std::nullopt;
  return "cannot write the log file " + path_ + ": " + first_failure_ + " (" +
         std::to_string(lost_lines_) + " line(s) lost)";
}

void LogFile::Append(const std::string& line) {
  held_ += line;
#ifdef _WIN32
  // CR LF, like every other text file an operator reads on Windows.
  held_ += "\r\n";
#else
  held_ += '\n';
#endif
}

void LogFile::Flush() {
  if (held_.empty()) return;
  std::string why;
  const size_t written = Write(held_, why);
  // Each held line ends in one '\n', so those from the first unwritten byte on count the lost
  // lines, the cut one included. With "aaa\nbbb\n" and 5 bytes written, "bb\n" is left: 1 line
  // lost.
  if (written < held_.size()) {
    // Lost: each line whose end was not written.
    const int lost = static_cast<int>(std::count(held_.begin() + written, held_.end(), '\n'));
    if (lost_lines_ == 0) first_failure_ = why;
    lost_lines_ += lost;
  }
  held_.clear();
}

// Flushes first so that a failure of the last write counts too. FinishReport calls it before
// making the report, which shows the status and reason set here.
int CommandView::CheckLog(int status, std::string& stopped_by) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushHeld();
  const std::optional<std::string> failure = log_ != nullptr ? log_->Failure() : std::nullopt;
  if (!failure) return status;
  // Not into the log: it is what fails.
  std::fflush(stdout);
  os::WriteStandard(stderr, command_ + ": " + *failure + "\n");
  std::fflush(stderr);
  // A run that had already failed keeps its own status and reason; the log failure is only
  // printed.
  if (status != kExitOk && status != kExitPending) return status;
  stopped_by = *failure;
  return kExitStopped;
}

void CommandView::Interrupted(int signal_number, const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushHeld();
  print_.Interrupted(signal_number, Printable(what));
  NoteHeld("interrupted by signal " + std::to_string(signal_number) + " " + what);
}

}  // namespace tide::cli
