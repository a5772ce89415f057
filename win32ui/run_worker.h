// Runs one job at a time on a thread of its own, the twin of qtui's
// RunWorker: it posts kRunDone to the window after every message the job
// posted, so the window sees all of a run's lines before it learns that the
// run ended. GUI thread only, except the job.
#ifndef TIDE_WIN32UI_RUN_WORKER_H_
#define TIDE_WIN32UI_RUN_WORKER_H_

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tide::win32ui {

class RunWorker {
 public:
  explicit RunWorker(HWND window) : window_(window) {}
  ~RunWorker();  // waits for a job under way: a run is never cut off
  void Start(std::function<void()> job);
  bool Running() const { return running_; }
  // On kRunDone: joins the thread and returns the failure the job threw.
  std::optional<std::string> Finish(LPARAM done);

 private:
  HWND window_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_RUN_WORKER_H_
