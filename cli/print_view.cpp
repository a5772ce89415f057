#include "cli/print_view.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/base/progress.h"
#include "common/platform/os.h"

namespace tide::cli {
namespace {

constexpr size_t kNameColumns = 32;
// Often enough to look live, seldom enough to cost nothing next to the
// transfer.
constexpr std::chrono::milliseconds kRedrawInterval{100};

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

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// `text` with every control character (C0, DEL, C1) shown as '?': names and
// replies come from the server, and must not drive the terminal.
std::string Printable(const std::string& text) {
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
  if (TerminalColumns(text) <= columns) return text;
  std::vector<std::pair<size_t, size_t>> chars;  // (byte offset, columns)
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = NextCodePoint(text, &pos);
    chars.emplace_back(start, IsWide(c) ? 2 : 1);
  }
  const size_t budget = columns - 3;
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

}  // namespace

size_t TerminalColumns(const std::string& text) {
  size_t columns = 0;
  for (size_t pos = 0; pos < text.size();) columns += IsWide(NextCodePoint(text, &pos)) ? 2 : 1;
  return columns;
}

std::string ProgressLine(const std::string& name, int64_t count, int64_t size,
                         double seconds) {
  std::string line = Shorten(Printable(name), kNameColumns);
  line.append(std::max<size_t>(2, kNameColumns + 2 - TerminalColumns(line)), ' ');
  line += Bytes(static_cast<double>(count));
  if (size > 0) {
    const int percent = std::clamp(Percentage(count, size), 0, 100);
    char text[16];
    std::snprintf(text, sizeof text, "  %3d%%", percent);
    line += " / " + Bytes(static_cast<double>(size)) + text;
  }
  if (seconds > 0) line += "  " + Bytes(static_cast<double>(count) / seconds) + "/s";
  return line;
}

PrintView::PrintView(std::string command, bool show_progress)
    : command_(std::move(command)), show_progress_(show_progress) {}

PrintView::~PrintView() { Wipe(); }

void PrintView::Log(const std::string& line) {
  Wipe();
  // On Windows: UTF-16 on a console, the ANSI code page when redirected.
  os::WriteStandard(stdout, line + "\n");
  std::fflush(stdout);
}

void PrintView::TransferFile(const std::string& name) { file_ = name; }

void PrintView::TransferProgress(int64_t count, int64_t size, bool ended) {
  if (!show_progress_) return;
  const Clock::time_point now = Clock::now();
  if (!transferring_) {
    transferring_ = true;
    started_ = now;
  } else if (!ended && now - drawn_at_ < kRedrawInterval) {
    return;
  }
  drawn_at_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  Draw(ProgressLine(file_, count, size, seconds));
  if (ended) {
    transferring_ = false;
    Wipe();
  }
}

void PrintView::ConnectFailed(const std::string& host, const std::string& reason) {
  Wipe();
  std::fflush(stdout);
  os::PrintStandard(stderr, "%s: connection to %s failed: %s\n", command_.c_str(),
                    Printable(host).c_str(), Printable(reason).c_str());
}

void PrintView::Draw(const std::string& text) {
  // The old line is overwritten in place; blanks cover what is longer.
  const size_t columns = TerminalColumns(text);
  std::string out = "\r" + text;
  if (columns < shown_columns_) out.append(shown_columns_ - columns, ' ');
  os::WriteStandard(stderr, out);
  std::fflush(stderr);
  shown_columns_ = columns;
}

void PrintView::Wipe() {
  if (shown_columns_ == 0) return;
  const std::string out = "\r" + std::string(shown_columns_, ' ') + "\r";
  os::WriteStandard(stderr, out);
  std::fflush(stderr);
  shown_columns_ = 0;
}

}  // namespace tide::cli
