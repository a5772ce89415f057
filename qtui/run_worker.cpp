#include "qtui/run_worker.h"

#include <QMetaObject>
#include <exception>
#include <utility>

namespace tide {

RunWorker::RunWorker(QObject* context) : context_(context) {}

RunWorker::~RunWorker() { Wait(); }

void RunWorker::Start(std::function<void()> job, Done on_done) {
  if (thread_.joinable()) thread_.join();  // an ended job not yet reported
  running_ = true;
  // The window joins this thread before it is destroyed, so the context
  // outlives every call posted here.
  QObject* context = context_;
  thread_ = std::thread([this, context, job = std::move(job),
                         on_done = std::move(on_done)] {
    std::optional<std::string> failure;
    try {
      job();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = std::string();
    }
    QMetaObject::invokeMethod(
        context,
        [this, failure, on_done] { Finish(failure, on_done); },
        Qt::QueuedConnection);
  });
}

void RunWorker::Wait() {
  if (thread_.joinable()) thread_.join();
}

void RunWorker::Finish(const std::optional<std::string>& failure,
                       const Done& on_done) {
  // The job has returned; its thread ends right after posting this call.
  if (thread_.joinable()) thread_.join();
  running_ = false;
  on_done(failure);
}

}  // namespace tide
