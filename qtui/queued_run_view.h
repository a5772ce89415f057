// The RunView a window gives to a run on a worker thread: every log line and
// gauge value becomes a queued call on the window's thread, so they reach the
// log box and the gauge in the order the run made them, and never touch a
// widget from the worker. Calls posted after the window is gone are dropped.
#ifndef TIDE_QTUI_QUEUED_RUN_VIEW_H_
#define TIDE_QTUI_QUEUED_RUN_VIEW_H_

#include <QPlainTextEdit>
#include <QPointer>
#include <string>

#include "common/base/run_view.h"
#include "qtui/cool_gauge.h"

namespace tide {

class QueuedRunView : public RunView {
 public:
  // `memo` and `gauge` live on the GUI thread; either may be destroyed first.
  QueuedRunView(QPlainTextEdit* memo, CoolGauge* gauge);

  // Callable from any thread.
  void Log(const std::string& line) override;
  void SetGauge(int value) override;

 private:
  QPointer<QPlainTextEdit> memo_;
  QPointer<CoolGauge> gauge_;
};

// Appends `line` as the new last line of `memo`, an empty text included.
// Every line of `memo` must come through here.
void AppendLine(QPlainTextEdit* memo, const QString& line);

}  // namespace tide

#endif  // TIDE_QTUI_QUEUED_RUN_VIEW_H_
