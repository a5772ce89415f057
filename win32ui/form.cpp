#include "win32ui/form.h"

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

void WindowClosed() {
  PostThreadMessageW(GetCurrentThreadId(), kWindowClosed, 0, 0);
}

int RunMessageLoop(HWND window) {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == kWindowClosed) break;
    if (IsWindow(window) && IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace tide::win32ui
