// TIDE_PUSH.exe: shows the publisher's window until the operator closes it.
// No argument is read; a failure that escapes the window is shown in a
// message box captioned with the executable's name; the exit code is 0.
#include <windows.h>

#include <exception>

#include "win32ui/form.h"
#include "win32ui/message_box.h"
#include "win32ui/publisher_window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  try {
    tide::publisher::TForm1 form;
    form.Show();
    tide::win32ui::RunMessageLoop(form.Form1);
  } catch (const std::exception& e) {
    tide::win32ui::ShowFailure(nullptr, e.what(), "TIDE_PUSH");
  } catch (...) {
    tide::win32ui::ShowFailure(nullptr, "", "TIDE_PUSH");
  }
  return 0;
}
