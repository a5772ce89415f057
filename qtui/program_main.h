// The entry of both window programs: one window until it closes. No argument
// is read (only the program's own name reaches Qt), a failure that escapes
// the window is shown in a message box, and the exit code is 0 in every case.
#ifndef TIDE_QTUI_PROGRAM_MAIN_H_
#define TIDE_QTUI_PROGRAM_MAIN_H_

#include <QApplication>
#include <QString>
#include <exception>

#include "qtui/application.h"
#include "qtui/message_box.h"

namespace tide {

// `title`: the application title of message boxes and the taskbar; null
// keeps the one Qt derives from the executable's name.
template <class Form>
int RunWindowProgram(int argc, char* argv[], const char* title) {
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication app(qt_argc, argv);
  SetUpApplication(title);
  try {
    Form form;
    form.show();
    app.exec();
  } catch (const std::exception& e) {
    ShowFailure(nullptr, QString::fromStdString(e.what()));
  } catch (...) {
    ShowFailure(nullptr, QString());
  }
  return 0;
}

}  // namespace tide

#endif  // TIDE_QTUI_PROGRAM_MAIN_H_
