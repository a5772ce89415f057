#include "qtui/queued_run_view.h"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>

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
  // An empty document looks the same as one holding a single empty line, so
  // the memo remembers whether it has a line; the first one, empty or not,
  // fills the first block and every later one starts a new block.
  const char* kHasLines = "tide_has_lines";
  QTextCursor cursor(memo->document());
  cursor.movePosition(QTextCursor::End);
  if (memo->property(kHasLines).toBool()) cursor.insertBlock();
  cursor.insertText(line);
  memo->setProperty(kHasLines, true);
  memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
}

}  // namespace tide
