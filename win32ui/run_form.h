// What both program windows do around their run, the twin of
// qtui/run_form.h: the run goes to a worker thread (RunWorker) and reaches
// the log box and the gauge through a QueuedRunView; a close request while
// it runs is remembered and carried out once the run has returned, so a run
// is never cut off; a failure the run did not handle is shown in a message
// box. A TForm1 derives from RunForm, creates Form1 and its controls, calls
// AttachRun, and hands the messages it does not handle itself to
// RunForm::Handle. GUI thread only.
#ifndef TIDE_WIN32UI_RUN_FORM_H_
#define TIDE_WIN32UI_RUN_FORM_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/run_view.h"
#include "win32ui/queued_run_view.h"
#include "win32ui/run_worker.h"

namespace tide::win32ui {

class RunForm {
 public:
  RunForm(const RunForm&) = delete;
  RunForm& operator=(const RunForm&) = delete;

  // The form's window; both designs name it Form1.
  HWND Form1 = nullptr;

  bool RunUnderWay() const { return worker_ && worker_->Running(); }

 protected:
  RunForm() = default;
  ~RunForm() = default;

  // Once Form1, its log box and its gauge exist: makes view_ and worker_.
  // A failure is shown captioned `failure_title`. `close_after_run`: a run
  // that returns without a failure closes the window.
  void AttachRun(HWND memo, HWND gauge, std::string failure_title,
                 bool close_after_run);

  // What the form does when its run has ended, before a failure is shown.
  virtual void RunEnded(const std::optional<std::string>&) {}

  // The messages every form handles alike: the run's events and end
  // (kRunEvents, kRunDone), a close request (WM_CLOSE), Tab (WM_NEXTDLGCTL)
  // and the window's end (WM_DESTROY). The rest go to the default procedure.
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);

  // Starts `job` on the worker thread with the queued view; must not be
  // called while RunUnderWay(). Its end comes back through RunEnded.
  void StartRun(std::function<void(RunView&)> job);

  // Waits until a run under way has returned. A form whose run uses its own
  // members calls this first in its destructor, before they go.
  void WaitForRun();

 private:
  void RunDone(LPARAM done);

  std::unique_ptr<QueuedRunView> view_;
  std::unique_ptr<RunWorker> worker_;

  std::string failure_title_;
  bool close_after_run_ = false;
  bool close_requested_ = false;
};

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_RUN_FORM_H_
