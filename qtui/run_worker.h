// Runs one job at a time on a thread of its own and reports its end on the
// owning window's thread. The end is reported through a queued call made
// after every call the job queued, so a window sees all log lines of a run
// before it learns that the run ended. GUI thread only, except the job.
#ifndef TIDE_QTUI_RUN_WORKER_H_
#define TIDE_QTUI_RUN_WORKER_H_

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tide {

class RunWorker {
 public:
  // `context`: the object on whose thread `on_done` runs (the window).
  explicit RunWorker(QObject* context);
  // Waits for a job under way: a run is never cut off.
  ~RunWorker();

  bool Running() const { return running_; }

  // Starts `job` on a new thread; must not be called while Running().
  // When the job returns, `on_done` runs on the context's thread with no
  // failure; when it throws, with the exception's message text (empty for an
  // exception that is not a std::exception).
  using Done = std::function<void(std::optional<std::string> failure)>;
  void Start(std::function<void()> job, Done on_done);

  // Blocks until a job under way has returned. Its end is still reported
  // later through `on_done`, unless the context is gone by then.
  void Wait();

 private:
  void Finish(const std::optional<std::string>& failure, const Done& on_done);

  QObject* context_;
  std::thread thread_;
  bool running_ = false;
};

}  // namespace tide

#endif  // TIDE_QTUI_RUN_WORKER_H_
