// The RunView a window gives to its run, the twin of qtui's QueuedRunView:
// log lines and gauge values from the worker thread are queued and posted to
// the window as kRunEvents, where Drain() hands them to the log box and the
// gauge in the order the run made them, so the worker never touches a
// control.
#ifndef TIDE_WIN32UI_QUEUED_RUN_VIEW_H_
#define TIDE_WIN32UI_QUEUED_RUN_VIEW_H_

#include <windows.h>

#include <deque>
#include <mutex>
#include <string>

#include "common/base/run_view.h"

namespace tide::win32ui {

class QueuedRunView : public RunView {
 public:
  QueuedRunView(HWND window, HWND memo, HWND gauge);
  // Any thread.
  void Log(const std::string& line) override;
  void SetGauge(int value) override;
  // GUI thread, on kRunEvents: every queued line as one append.
  void Drain();

 private:
  struct Event {
    bool is_line;
    std::string line;
    int value;
  };
  void Push(Event event);

  HWND window_;
  HWND memo_;
  HWND gauge_;
  bool memo_has_lines_ = false;
  std::mutex mutex_;
  std::deque<Event> events_;
};

// Appends `text` (lines joined by "\r\n") as new last lines of the
// multi-line EDIT `memo` in one call; `has_lines` says whether the box
// already holds a line (an empty one included) and becomes true.
void AppendLines(HWND memo, const std::wstring& text, bool& has_lines);

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_QUEUED_RUN_VIEW_H_
