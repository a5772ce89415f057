// TIDE_PULL: shows the updater's window, which runs the update once and
// closes. Reads no arguments; the exit code is 0 in every case.
#include <QApplication>
#include <exception>

#include "qtui/message_box.h"
#include "updater/updater_window.h"

int main(int argc, char* argv[]) {
  // Only the program's own name reaches Qt: no argument is read, Qt's either.
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication app(qt_argc, argv);
  QApplication::setApplicationDisplayName(
      QString::fromUtf8(tide::updater::kApplicationTitle));
  try {
    tide::updater::TForm1 form;
    form.show();
    app.exec();
  } catch (const std::exception& e) {
    tide::ShowFailure(nullptr, QString::fromStdString(e.what()));
  } catch (...) {
    tide::ShowFailure(nullptr, QString());
  }
  return 0;
}
