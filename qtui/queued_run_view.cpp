#include "qtui/queued_run_view.h"

#include <QMetaObject>
#include <QScrollBar>

namespace tide {

QueuedRunView::QueuedRunView(QPlainTextEdit* memo, CoolGauge* gauge)
    : memo_(memo), gauge_(gauge) {}

void QueuedRunView::Log(const std::string& line) {
  // Both kinds of call go through the memo's event queue: one queue keeps
  // lines and gauge values in the order the run made them.
  QPlainTextEdit* memo = memo_.data();
  if (memo == nullptr) return;
  QPointer<QPlainTextEdit> target = memo_;
  QString text = QString::fromStdString(line);
  QMetaObject::invokeMethod(
      memo, [target, text] { if (target) AppendLine(target, text); },
      Qt::QueuedConnection);
}

void QueuedRunView::SetGauge(int value) {
  QPlainTextEdit* memo = memo_.data();
  if (memo == nullptr) return;
  QPointer<CoolGauge> gauge = gauge_;
  QMetaObject::invokeMethod(
      memo, [gauge, value] { if (gauge) gauge->SetProgress(value); },
      Qt::QueuedConnection);
}

void AppendLine(QPlainTextEdit* memo, const QString& line) {
  // appendPlainText puts the first text into the empty first line and starts
  // a new line for every later one, an empty text included.
  memo->appendPlainText(line);
  memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
}

}  // namespace tide
