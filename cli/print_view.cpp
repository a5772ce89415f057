#include "cli/print_view.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/base/progress.h"
#include "common/base/text.h"
#include "common/platform/os.h"

namespace tide::cli {
namespace {

constexpr size_t kNameColumns = 32;
// Names never get fewer columns than this, however narrow the terminal.
constexpr size_t kMinNameColumns = 8;
// A terminal that does not tell its width.
constexpr size_t kDefaultWidth = 80;
// Bytes arriving redraw the line at most this often: often enough to look
// live, seldom enough to cost nothing next to the transfer.
constexpr std::chrono::milliseconds kRedrawInterval{100};
// Without bytes the timer redraws it this often, so a stall shows.
constexpr std::chrono::milliseconds kTimerInterval{500};
// The current rate is the mean over this span: long enough to be steady,
// short enough to fall to 0 soon after a transfer stalls.
constexpr std::chrono::seconds kRateSpan{3};
// A rate over less than this says nothing yet.
constexpr std::chrono::milliseconds kMinRateSpan{300};

// The code point starting at text[*pos]; *pos moves past it. A stray byte
// counts as one character.
char32_t NextCodePoint(const std::string& text, size_t* pos) {
  const unsigned char lead = static_cast<unsigned char>(text[*pos]);
  size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3
                                  : lead >> 3 == 0x1E ? 4 : 1;
  if (*pos + length > text.size()) length = 1;
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[*pos + i]) & 0x3F);
  }
  *pos += length;
  return code;
}

// `text` with every control character (C0, DEL, C1) shown as '?', one
// column each, as the progress line needs (run_output's Printable escapes
// them instead): names and replies come from the server, and must not drive
// the terminal.
std::string MarkControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = NextCodePoint(text, &pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out.push_back('?');
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

// `text` shortened to `columns` by putting "..." in place of its middle.
std::string Shorten(const std::string& text, size_t columns) {
  if (text::ConsoleColumns(text) <= columns) return text;
  std::vector<std::pair<size_t, size_t>> chars;  // (byte offset, columns)
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    NextCodePoint(text, &pos);
    chars.emplace_back(start, text::ConsoleColumns(std::string_view(text).substr(start, pos - start)));
  }
  const size_t budget = columns > 3 ? columns - 3 : 0;
  size_t head_columns = 0, head = 0;
  while (head < chars.size() && head_columns + chars[head].second <= budget / 2) {
    head_columns += chars[head++].second;
  }
  size_t tail_columns = 0, tail = chars.size();
  while (tail > head && tail_columns + chars[tail - 1].second <= budget - head_columns) {
    tail_columns += chars[--tail].second;
  }
  const size_t head_end = head < chars.size() ? chars[head].first : text.size();
  const size_t tail_begin = tail < chars.size() ? chars[tail].first : text.size();
  return text.substr(0, head_end) + "..." + text.substr(tail_begin);
}

// "1:05", "1:02:03"; "--:--" when not known.
std::string Duration(double seconds) {
  if (!(seconds >= 0) || seconds > 360000) return "--:--";
  const int64_t whole = static_cast<int64_t>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(whole / 3600),
                  static_cast<int>(whole / 60 % 60), static_cast<int>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(whole / 60),
                  static_cast<int>(whole % 60));
  }
  return text;
}

}  // namespace

std::string Bytes(double bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<int64_t>(bytes)) + " B";
  int unit = -1;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string ProgressLine(const ProgressFigures& f, size_t width) {
  std::string head;
  if (f.file_number > 0) {
    head = std::to_string(f.file_number) + "/" + std::to_string(f.files) + "  ";
  }
  std::string rest = Bytes(static_cast<double>(f.count));
  if (f.size > 0) {
    const int percent = std::clamp(Percentage(f.count, f.size), 0, 100);
    char text[16];
    std::snprintf(text, sizeof text, "  %3d%%", percent);
    rest += " / " + Bytes(static_cast<double>(f.size)) + text;
  }
  if (f.rate_known) {
    rest += "  " + Bytes(f.rate) + "/s";
    // Of the batch when its bytes are known, else of the file in hand.
    double left_bytes = -1;
    if (f.file_number > 0 && f.batch_total >= 0) {
      left_bytes = static_cast<double>(std::max<int64_t>(0, f.batch_total - f.batch_bytes));
    } else if (f.size > 0) {
      left_bytes = static_cast<double>(std::max<int64_t>(0, f.size - f.count));
    }
    if (left_bytes >= 0) {
      rest += "  " + (f.rate > 0 || left_bytes == 0 ? Duration(f.rate > 0 ? left_bytes / f.rate : 0)
                                                     : std::string("--:--")) +
              " left";
    }
  }
  if (f.file_number > 0) {
    rest += "  all " + Bytes(static_cast<double>(f.batch_bytes));
    if (f.batch_total >= 0) rest += " / " + Bytes(static_cast<double>(f.batch_total));
  }

  // The name takes what the rest leaves, up to kNameColumns.
  const size_t fixed = text::ConsoleColumns(head) + 2 + text::ConsoleColumns(rest);
  const size_t room = width > fixed ? width - fixed : 0;
  const size_t name_columns = std::clamp(room, kMinNameColumns, kNameColumns);
  std::string name = Shorten(MarkControls(f.name), name_columns);
  name.append(name_columns + 2 - text::ConsoleColumns(name), ' ');
  std::string line = head + name + rest;
  // Narrower than even that: the end gives way, the line must not wrap.
  if (text::ConsoleColumns(line) > width) {
    std::string cut;
    size_t columns = 0;
    for (size_t pos = 0; pos < line.size();) {
      const size_t start = pos;
      NextCodePoint(line, &pos);
      const size_t w = text::ConsoleColumns(std::string_view(line).substr(start, pos - start));
      if (columns + w > width) break;
      columns += w;
      cut.append(line, start, pos - start);
    }
    line = cut;
  }
  // No trailing blanks: the line is drawn over with its own width.
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string SummaryLine(int files, int64_t bytes, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  std::string line = std::to_string(files) + (files == 1 ? " file, " : " files, ") +
                     Bytes(static_cast<double>(bytes)) + " in " + time;
  if (seconds > 0) line += " (" + Bytes(static_cast<double>(bytes) / seconds) + "/s)";
  return line;
}

PrintView::PrintView(std::string command, bool show_progress)
    : command_(std::move(command)), show_progress_(show_progress), began_(Clock::now()) {
  if (show_progress_) timer_ = std::thread([this] { Tick(); });
}

PrintView::~PrintView() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    Wipe();
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void PrintView::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Due kTimerInterval after the last redraw, whoever made it.
    const Clock::time_point due =
        transferring_ ? drawn_at_ + kTimerInterval : Clock::now() + kTimerInterval;
    wake_.wait_until(lock, due);
    if (stopping_) break;
    const Clock::time_point now = Clock::now();
    if (transferring_ && now - drawn_at_ >= kTimerInterval) Redraw(now);
  }
}

void PrintView::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  Wipe();
  // On Windows: UTF-16 on a console, the ANSI code page when redirected.
  os::WriteStandard(stdout, line + "\n");
  std::fflush(stdout);
}

void PrintView::TransferPlan(int files, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_files_ = files;
  plan_bytes_ = bytes;
  file_number_ = 0;
  batch_moved_ = 0;
  in_batch_ = false;
}

void PrintView::TransferFile(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A batch's next file, or another attempt at the one in hand.
  in_batch_ = plan_files_ > 0 && (file_number_ < plan_files_ || name == file_);
  if (in_batch_ && (file_number_ == 0 || name != file_)) ++file_number_;
  file_ = name;
}

void PrintView::TransferProgress(int64_t count, int64_t size, bool ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  const bool begins = !transferring_;
  if (begins) {
    transferring_ = true;
    started_ = now;
    samples_.clear();
    samples_.push_back({now, moved_});
  }
  count_ = count;
  size_ = size;
  if (ended) {
    // The last state is drawn, then wiped: between transfers no line shows
    // figures that no longer move.
    if (show_progress_) Redraw(now);
    moved_ += count;
    if (in_batch_) {
      batch_moved_ += count;
      if (size <= 0 || count >= size) ++files_done_;
    }
    count_ = 0;
    transferring_ = false;
    Wipe();
    return;
  }
  if (!show_progress_ || (!begins && now - drawn_at_ < kRedrawInterval)) return;
  Redraw(now);
}

void PrintView::ConnectFailed(const std::string& host, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  Wipe();
  std::fflush(stdout);
  os::PrintStandard(stderr, "%s: connection to %s failed: %s\n", command_.c_str(),
                    MarkControls(host).c_str(), MarkControls(reason).c_str());
}

void PrintView::Finish(int files) {
  std::lock_guard<std::mutex> lock(mutex_);
  Wipe();
  if (!show_progress_) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - began_).count();
  std::fflush(stdout);
  const std::string line = command_ + ": " +
                           SummaryLine(files < 0 ? files_done_ : files, moved_ + count_, seconds) +
                           "\n";
  os::WriteStandard(stderr, line);
  std::fflush(stderr);
}

void PrintView::Interrupted(int signal_number, const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  Wipe();
  std::fflush(stdout);
  const char* name = signal_number == 2 ? "SIGINT" : signal_number == 15 ? "SIGTERM"
                     : signal_number == 1 ? "SIGHUP" : nullptr;
  const std::string by = name ? name : "signal " + std::to_string(signal_number);
  os::WriteStandard(stderr, command_ + ": interrupted by " + by + " " + MarkControls(what) + "\n");
  std::fflush(stderr);
}

void PrintView::Redraw(Clock::time_point now) {
  drawn_at_ = now;
  const int64_t moved = moved_ + count_;
  samples_.push_back({now, moved});
  while (samples_.size() > 2 && samples_[1].at <= now - kRateSpan) samples_.pop_front();
  const Sample& first = samples_.front();
  const double span = std::chrono::duration<double>(now - first.at).count();

  ProgressFigures f;
  f.name = file_;
  f.count = count_;
  f.size = size_;
  f.rate_known = now - started_ >= kMinRateSpan && span > 0;
  f.rate = f.rate_known ? static_cast<double>(moved - first.moved) / span : 0;
  if (in_batch_) {
    f.file_number = file_number_;
    f.files = plan_files_;
    f.batch_bytes = batch_moved_ + count_;
    f.batch_total = plan_bytes_;
  }
  const int columns = os::StandardErrorColumns();
  const size_t width = columns > 1 ? static_cast<size_t>(columns) - 1 : kDefaultWidth - 1;
  Draw(ProgressLine(f, width));
}

void PrintView::Draw(const std::string& text) {
  // The old line is overwritten in place; blanks cover what is longer.
  const size_t columns = text::ConsoleColumns(text);
  std::string out = "\r" + text;
  if (columns < shown_columns_) out.append(shown_columns_ - columns, ' ');
  os::WriteStandard(stderr, out);
  std::fflush(stderr);
  shown_columns_ = columns;
}

void PrintView::Wipe() {
  if (shown_columns_ == 0) return;
  os::WriteStandard(stderr, "\r" + std::string(shown_columns_, ' ') + "\r");
  std::fflush(stderr);
  shown_columns_ = 0;
}

}  // namespace tide::cli
