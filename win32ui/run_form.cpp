#include "win32ui/run_form.h"

#include <utility>

#include "win32ui/controls.h"
#include "win32ui/form.h"
#include "win32ui/message_box.h"

namespace tide::win32ui {

void RunForm::AttachRun(HWND memo, HWND gauge, std::string failure_title,
                        bool close_after_run) {
  view_ = std::make_unique<QueuedRunView>(Form1, memo, gauge);
  worker_ = std::make_unique<RunWorker>(Form1);
  failure_title_ = std::move(failure_title);
  close_after_run_ = close_after_run;
}

void RunForm::StartRun(std::function<void(RunView&)> job) {
  worker_->Start([this, job = std::move(job)] { job(*view_); });
}

void RunForm::WaitForRun() { worker_.reset(); }

void RunForm::RunDone(LPARAM done) {
  const std::optional<std::string> failure = worker_->Finish(done);
  RunEnded(failure);
  if (failure) ShowFailure(Form1, *failure, failure_title_);
  // After a failure the window stays open with the log as far as it got,
  // unless a close was asked for during the run.
  if (close_requested_ || (close_after_run_ && !failure)) DestroyWindow(Form1);
}

LRESULT RunForm::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunEvents:
      view_->Drain();
      return 0;
    case kRunDone:
      RunDone(lparam);
      return 0;
    case WM_NEXTDLGCTL:
      NextControl(Form1, wparam, lparam);
      return 0;
    case WM_CLOSE:
      if (RunUnderWay()) {
        // The run is never cut off: the window closes once it has returned.
        close_requested_ = true;
        return 0;
      }
      DestroyWindow(Form1);
      return 0;
    case WM_DESTROY:
      WindowClosed();
      return 0;
  }
  return DefWindowProcW(Form1, message, wparam, lparam);
}

}  // namespace tide::win32ui
