// What both windows share about their run: the worker thread it runs on, the
// queued view its log lines and gauge values travel through, and the rule
// that a close request made while the run is under way waits for its end. A
// derived window starts the run with StartRun and learns of its end through
// RunEnded; the window then closes if a close was asked for meanwhile. GUI
// thread only, except the job.
#ifndef TIDE_QTUI_RUN_FORM_H_
#define TIDE_QTUI_RUN_FORM_H_

#include <QPlainTextEdit>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "common/base/run_view.h"
#include "qtui/cool_gauge.h"
#include "qtui/queued_run_view.h"
#include "qtui/run_worker.h"

namespace tide {

class RunForm : public QWidget {
  Q_OBJECT

 public:
  bool RunUnderWay() const { return worker_.Running(); }

 protected:
  explicit RunForm(QWidget* parent = nullptr);
  ~RunForm() override;

  // The log box and the gauge the run writes to, children of the derived
  // window. Called once from its constructor, before any run.
  void SetRunView(QPlainTextEdit* memo, CoolGauge* gauge);

  // Starts `job` on the worker thread with the queued view; must not be
  // called while RunUnderWay(). Its end comes back through RunEnded.
  void StartRun(std::function<void(RunView&)> job);

  // Called on the GUI thread once the run has returned (no failure) or
  // thrown (its message text, empty for an exception that is not a
  // std::exception). When a close was asked for during the run, the window
  // closes right after, unless this handler closed it already.
  virtual void RunEnded(const std::optional<std::string>& failure) = 0;

  // Waits until a run under way has returned. The worker is joined by this
  // base only after the derived window's members are gone, so a derived
  // window whose run uses them calls this first in its destructor.
  void WaitForRun();

  // Holds a close while the run is under way; the window closes once the run
  // has returned.
  void closeEvent(QCloseEvent* event) override;

 private:
  void Ended(const std::optional<std::string>& failure);

  std::optional<QueuedRunView> view_;
  bool close_requested_ = false;
  RunWorker worker_;  // last: joined before the widgets go
};

}  // namespace tide

#endif  // TIDE_QTUI_RUN_FORM_H_
