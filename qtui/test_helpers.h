// Helpers for widget tests: answer the modal message boxes a test provokes,
// wait for a condition while the event loop runs (a fake run is held by
// tests/support/gate.h).
#ifndef TIDE_QTUI_TEST_HELPERS_H_
#define TIDE_QTUI_TEST_HELPERS_H_

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

#include "tests/support/gate.h"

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

}  // namespace tide::test

#endif  // TIDE_QTUI_TEST_HELPERS_H_
