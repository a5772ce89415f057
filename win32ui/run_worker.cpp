/*
 * Start() runs the job on a new thread, whose outcome travels to Finish() as a heap-allocated
 * optional inside kRunDone.
 */
#include "win32ui/run_worker.h"

#include <exception>
#include <utility>

#include "win32ui/form.h"

namespace tide::win32ui {

RunWorker::~RunWorker() {
  if (thread_.joinable()) thread_.join();
}

void RunWorker::Start(std::function<void()> job) {
  // Assigning over a joinable std::thread would terminate the program.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([window = window_, job = std::move(job)] {
    // No value means success; an exception of unknown type gives an empty string, still a failure.
    auto* failure = new std::optional<std::string>;
    try {
      job();
    } catch (const std::exception& e) {
      *failure = e.what();
    } catch (...) {
      *failure = std::string();
    }
    PostMessageW(window, kRunDone, 0, reinterpret_cast<LPARAM>(failure));
  });
}

std::optional<std::string> RunWorker::Finish(LPARAM done) {
  if (thread_.joinable()) thread_.join();
  running_ = false;
  // Ownership arrives with the message, so each one may be finished only once.
  auto* failure = reinterpret_cast<std::optional<std::string>*>(done);
  std::optional<std::string> result = std::move(*failure);
  delete failure;
  return result;
}

}  // namespace tide::win32ui
