// TIDE_PULL.exe: shows the updater's window, which runs the update once and
// closes. No argument is read; a failure that escapes the window is shown in
// a message box captioned with the application title; the exit code is 0.
#include <windows.h>

#include <exception>

#include "updater/update_run.h"
#include "win32ui/form.h"
#include "win32ui/message_box.h"
#include "win32ui/updater_window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using tide::updater::kApplicationTitle;
  try {
    tide::updater::TForm1 form;
    form.Show();
    tide::win32ui::RunMessageLoop(form.Form1);
  } catch (const std::exception& e) {
    tide::win32ui::ShowFailure(nullptr, e.what(), kApplicationTitle);
  } catch (...) {
    tide::win32ui::ShowFailure(nullptr, "", kApplicationTitle);
  }
  return 0;
}
