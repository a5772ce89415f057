/*
 * Registers form classes, keeps the taskbar entry that stands for a program's form, and runs the
 * message loop. SetForm stores the form's handle in the entry's user data, where ApplicationProc
 * finds it to pass activation and closing on. WindowClosed posts the message that ends
 * RunMessageLoop, so it must be called on the thread that runs the loop.
 */
#include "win32ui/form.h"

#include "common/base/text.h"

namespace tide::win32ui {

void RegisterFormClass(const wchar_t* class_name, WNDPROC procedure) {
  WNDCLASSW form_class = {};
  form_class.lpfnWndProc = procedure;
  form_class.hInstance = GetModuleHandleW(nullptr);
  form_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  form_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  form_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  form_class.lpszClassName = class_name;
  RegisterClassW(&form_class);  // a second registration fails harmlessly
}

namespace {

constexpr wchar_t kApplicationClass[] = L"TIDE_TApplication";

// Null until SetForm is called; ApplicationProc then forwards nothing.
HWND FormOf(HWND application) {
  return reinterpret_cast<HWND>(GetWindowLongPtrW(application, GWLP_USERDATA));
}

LRESULT CALLBACK ApplicationProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND form = FormOf(window);
  switch (message) {
    case WM_ACTIVATE:
      // The entry itself has nothing to show: the form (or the message box
      // it has open) comes forward instead.
      if (LOWORD(wparam) != WA_INACTIVE && form != nullptr && IsWindowEnabled(form)) {
        SetActiveWindow(GetLastActivePopup(window));
        return 0;
      }
      break;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command itself, so they are masked off: 0xF063 still
      // counts as SC_CLOSE (0xF060).
      if ((wparam & 0xFFF0) == SC_CLOSE && form != nullptr) {
        PostMessageW(form, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_CLOSE:
      // Kept from the default procedure even without a form, as that would destroy the entry, and
      // an owned form goes with its owner.
      if (form != nullptr) PostMessageW(form, WM_CLOSE, 0, 0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

ApplicationWindow::ApplicationWindow(const std::string& title) {
  WNDCLASSW application_class = {};
  application_class.lpfnWndProc = ApplicationProc;
  application_class.hInstance = GetModuleHandleW(nullptr);
  application_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  application_class.lpszClassName = kApplicationClass;
  RegisterClassW(&application_class);  // a second registration fails harmlessly
  // Visible, so the taskbar lists it; no size, so nothing of it is seen.
  const int x = GetSystemMetrics(SM_CXSCREEN) / 2;
  const int y = GetSystemMetrics(SM_CYSCREEN) / 2;
  handle_ = CreateWindowExW(WS_EX_APPWINDOW, kApplicationClass, text::ToWide(title).c_str(),
                            WS_POPUP | WS_VISIBLE | WS_SYSMENU | WS_MINIMIZEBOX, x, y, 0, 0,
                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

ApplicationWindow::~ApplicationWindow() {
  if (IsWindow(handle_)) DestroyWindow(handle_);
}

void ApplicationWindow::SetForm(HWND form) {
  SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
}

void WindowClosed() {
  PostThreadMessageW(GetCurrentThreadId(), kWindowClosed, 0, 0);
}

int RunMessageLoop(HWND window) {
  MSG message;
  // Above zero, because GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == kWindowClosed) break;
    // A message IsDialogMessageW has handled must not be dispatched a second time.
    if (IsWindow(window) && IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace tide::win32ui
