/*
 * Shows one modal box with an OK button; the two public functions differ only in the icon they
 * pass.
 */
#include "qtui/message_box.h"

#include <QMessageBox>

#include "qtui/application.h"

namespace tide {
namespace {

void Show(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
  QMessageBox box(icon, ApplicationTitle(), text,
                  QMessageBox::Ok, parent);
  // Blocks until the box is closed, so a local object lives long enough.
  box.exec();
}

}  // namespace

void ShowMessage(QWidget* parent, const QString& text) {
  Show(parent, text, QMessageBox::NoIcon);
}

void ShowFailure(QWidget* parent, const QString& text) {
  Show(parent, text, QMessageBox::Critical);
}

}  // namespace tide
