/*
 * Log() and SetGauge() queue events under the mutex; Drain() swaps the queue out and updates the
 * controls with the lock released, joining adjacent lines into one append.
 */
#include "win32ui/queued_run_view.h"

#include <utility>

#include "common/base/text.h"
#include "win32ui/cool_gauge.h"
#include "win32ui/form.h"

namespace tide::win32ui {

void AppendLines(HWND memo, const std::wstring& text, bool& has_lines) {
  const std::wstring appended = has_lines ? L"\r\n" + text : text;
  has_lines = true;
  const LRESULT end = GetWindowTextLengthW(memo);
  // An empty selection at the end makes the replacement insert there, overwriting nothing.
  SendMessageW(memo, EM_SETSEL, end, end);
  SendMessageW(memo, EM_REPLACESEL, FALSE,
               reinterpret_cast<LPARAM>(appended.c_str()));
  SendMessageW(memo, EM_SCROLLCARET, 0, 0);
}

QueuedRunView::QueuedRunView(HWND window, HWND memo, HWND gauge)
    : window_(window), memo_(memo), gauge_(gauge) {}

void QueuedRunView::Log(const std::string& line) { Push({true, line, 0}); }

void QueuedRunView::SetGauge(int value) { Push({false, {}, value}); }

void QueuedRunView::Push(Event event) {
  // Held across post and push, so a Drain() woken early waits for the event.
  std::lock_guard<std::mutex> lock(mutex_);
  // One posted message per batch: the window takes all that queued since.
  if (events_.empty()) PostMessageW(window_, kRunEvents, 0, 0);
  events_.push_back(std::move(event));
}

void QueuedRunView::Drain() {
  std::deque<Event> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events.swap(events_);
  }
  std::wstring batch;
  // A flag, because a batch of one empty line is still an empty string.
  bool batch_has_lines = false;
  auto flush = [&] {
    if (!batch_has_lines) return;
    AppendLines(memo_, batch, memo_has_lines_);
    batch.clear();
    batch_has_lines = false;
  };
  for (const Event& event : events) {
    if (event.is_line) {
      if (batch_has_lines) batch += L"\r\n";
      batch += text::ToWide(event.line);
      batch_has_lines = true;
    } else {
      // Keeps the order: a, b, gauge 50, c appends a and b together, sets 50, then appends c.
      flush();
      win32ui::SetGauge(gauge_, event.value);
    }
  }
  flush();
}

}  // namespace tide::win32ui
