// TIDE_PUSH: shows the publisher's window until the operator closes it.
// Reads no arguments; the exit code is 0 in every case. No application title
// is set: message boxes carry the one Qt derives from the executable's name.
#include <QApplication>
#include <exception>

#include "publisher/publisher_window.h"
#include "qtui/message_box.h"

int main(int argc, char* argv[]) {
  // Only the program's own name reaches Qt: no argument is read, Qt's either.
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication app(qt_argc, argv);
  try {
    tide::publisher::TForm1 form;
    form.show();
    app.exec();
  } catch (const std::exception& e) {
    tide::ShowFailure(nullptr, QString::fromStdString(e.what()));
  } catch (...) {
    tide::ShowFailure(nullptr, QString());
  }
  return 0;
}
