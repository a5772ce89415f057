// A Win32 form: the window class and procedure behind each program's TForm1,
// the messages the forms post to themselves, and the message loop that runs
// a program's window. Wide (UTF-16) calls only. GUI thread only, except
// where a function says otherwise.
#ifndef TIDE_WIN32UI_FORM_H_
#define TIDE_WIN32UI_FORM_H_

#include <windows.h>

#include <string>

namespace tide::win32ui {

// Messages the windows post to themselves.
enum WindowMessage : UINT {
  kRunEvents = WM_APP + 1,  // the queued run view has lines or gauge values
  kRunDone,                 // lParam: std::optional<std::string>* (failure)
  kActivate,                // the window is on screen: start the run
  kWindowClosed,            // posted to the thread: a program's window is gone
};

// A form's window class: button-face background, the application icon, and
// `procedure` (FormProc<Form>).
void RegisterFormClass(const wchar_t* class_name, WNDPROC procedure);

// The procedure of every form: the Form passed as CreateWindowExW's creation
// parameter handles each message (Form::Handle) once its window handle is
// set; until then, the default procedure does.
template <class Form>
LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wparam,
                          LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<Form*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr || form->Form1 == nullptr) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return form->Handle(message, wparam, lparam);
}

// The taskbar entry of a program, as the class library's application
// window makes it: a window on screen without size, titled with the
// application title, that owns the program's form (created with handle()
// as its parent), so that the taskbar shows the title while the form keeps
// its own caption. Activating the entry activates the form; closing it
// closes the form. Destroy the form first.
class ApplicationWindow {
 public:
  explicit ApplicationWindow(const std::string& title);
  ~ApplicationWindow();
  ApplicationWindow(const ApplicationWindow&) = delete;
  ApplicationWindow& operator=(const ApplicationWindow&) = delete;
  HWND handle() const { return handle_; }
  // The form the entry stands for.
  void SetForm(HWND form);

 private:
  HWND handle_ = nullptr;
};

// The message loop of a program's window: Tab, Enter and the default button
// work as in a dialog. Returns when the window is destroyed, which posts
// kWindowClosed to its thread through WindowClosed() (not WM_QUIT, which
// would end any message box still to come on the thread).
int RunMessageLoop(HWND window);
void WindowClosed();

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_FORM_H_
