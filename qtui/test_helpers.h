// Helpers for widget tests: answer the modal message boxes a test provokes,
// wait for a condition while the event loop runs, and hold a fake run until
// the test releases it.
#ifndef TIDE_QTUI_TEST_HELPERS_H_
#define TIDE_QTUI_TEST_HELPERS_H_

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace tide::test {

// While it lives, every visible QMessageBox is recorded and closed with OK,
// also those shown in a nested event loop (exec).
class MessageBoxCatcher {
 public:
  struct Box {
    QString title;
    QString text;
    QStringList buttons;  // their captions, as the user reads them
  };

  MessageBoxCatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }

  const std::vector<Box>& boxes() const { return boxes_; }

 private:
  void Poll() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      QStringList buttons;
      for (QAbstractButton* button : box->buttons()) buttons << button->text();
      boxes_.push_back({box->windowTitle(), box->text(), buttons});
      box->accept();
    }
  }

  QTimer timer_;
  std::vector<Box> boxes_;
};

// Runs the event loop until `done` holds or 10 s passed.
inline bool WaitFor(const std::function<bool()>& done) {
  return QTest::qWaitFor(done, 10000);
}

// A fake run blocks in Pass() until the test calls Release().
class Gate {
 public:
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

#endif  // TIDE_QTUI_TEST_HELPERS_H_
