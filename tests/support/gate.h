// Test helper: a fake run blocks in Pass() until the test calls Release(), so
// a test can act while a run is under way. Any thread.
#ifndef TIDE_TESTS_SUPPORT_GATE_H_
#define TIDE_TESTS_SUPPORT_GATE_H_

#include <condition_variable>
#include <mutex>

namespace tide::test {

class Gate {
 public:
  // Blocks until Release(); Entered() is true from the call on.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  bool Entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_GATE_H_
