// Helpers for the Win32 window tests, the twin of qtui/test_helpers.h: what
// a user does (clicks, keys, typed text) as the messages real input
// produces, the message pump that delivers them, the designed places and
// fonts a test checks, and the message boxes a test provokes, recorded and
// answered. A fake run is held by tests/support/gate.h. Test thread only.
#ifndef TIDE_WIN32UI_TEST_HELPERS_H_
#define TIDE_WIN32UI_TEST_HELPERS_H_

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "tests/support/gate.h"
#include "win32ui/controls.h"

namespace tide::test {

// Runs the thread's messages for `ms`, with the dialog keys (Tab, Enter)
// handled as the programs' message loop handles them.
inline void Pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      HWND top = GetAncestor(message.hwnd, GA_ROOT);
      if (top != nullptr && IsDialogMessageW(top, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(1);
  } while (std::chrono::steady_clock::now() < end);
}

inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Pump(5);
  }
  return true;
}

// What a user does.
inline void Click(HWND control) {
  RECT client;
  GetClientRect(control, &client);
  const LPARAM at = MAKELPARAM(client.right / 2, client.bottom / 2);
  PostMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(control, WM_LBUTTONUP, 0, at);
  Pump(30);
}
inline void Key(UINT key) {
  HWND focus = GetFocus();
  PostMessageW(focus, WM_KEYDOWN, key, 1);
  PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
  Pump(30);
}
inline void Type(HWND edit, const std::string& typed) {
  SetFocus(edit);
  for (wchar_t c : text::ToWide(typed)) PostMessageW(edit, WM_CHAR, c, 1);
  Pump(30);
}

// The client rectangle of `control` in its parent's client coordinates.
inline RECT Place(HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}
inline void ExpectPlace(HWND control, int left, int top, int width, int height) {
  const RECT rect = Place(control);
  EXPECT_EQ(rect.left, left);
  EXPECT_EQ(rect.top, top);
  EXPECT_EQ(rect.right - rect.left, width);
  EXPECT_EQ(rect.bottom - rect.top, height);
}

// Every message box the thread shows while this lives is recorded and
// answered with its OK button.
class MessageBoxCatcher {
 public:
  struct Box {
    std::string title;
    std::string text;
  };
  MessageBoxCatcher() {
    current_ = this;
    timer_ = SetTimer(nullptr, 0, 20, Poll);
  }
  ~MessageBoxCatcher() {
    KillTimer(nullptr, timer_);
    current_ = nullptr;
  }
  const std::vector<Box>& boxes() const { return boxes_; }

 private:
  // The message's text is the box's static control that holds text.
  static BOOL CALLBACK FindText(HWND child, LPARAM text) {
    wchar_t child_class[16];
    GetClassNameW(child, child_class, 16);
    if (lstrcmpiW(child_class, L"Static") == 0 && GetWindowTextLengthW(child) > 0) {
      *reinterpret_cast<std::string*>(text) = win32ui::WindowText(child);
      return FALSE;
    }
    return TRUE;
  }
  static BOOL CALLBACK Visit(HWND window, LPARAM) {
    wchar_t window_class[16];
    GetClassNameW(window, window_class, 16);
    if (lstrcmpW(window_class, L"#32770") != 0 || !IsWindowVisible(window) ||
        GetDlgItem(window, IDOK) == nullptr) {
      return TRUE;
    }
    if (current_->answered_.count(window) != 0) return TRUE;  // OK posted
    current_->answered_.insert(window);
    std::string text;
    EnumChildWindows(window, FindText, reinterpret_cast<LPARAM>(&text));
    current_->boxes_.push_back({win32ui::WindowText(window), text});
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(window, IDOK)));
    return TRUE;
  }
  static void CALLBACK Poll(HWND, UINT, UINT_PTR, DWORD) {
    if (current_ != nullptr) EnumThreadWindows(GetCurrentThreadId(), Visit, 0);
  }
  static inline MessageBoxCatcher* current_ = nullptr;
  UINT_PTR timer_;
  std::vector<Box> boxes_;
  std::set<HWND> answered_;
};

inline int FontHeight(HWND control) {
  LOGFONTW font = {};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)),
             sizeof(font), &font);
  return font.lfHeight;
}

// The titles of this thread's windows that have an entry on the taskbar:
// on screen, not a tool window, and either unowned or marked as an
// application window.
inline std::vector<std::string> TaskbarEntries() {
  std::vector<std::string> titles;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM found) -> BOOL {
        const LONG_PTR ex_style = GetWindowLongPtrW(window, GWL_EXSTYLE);
        const bool listed = IsWindowVisible(window) && !(ex_style & WS_EX_TOOLWINDOW) &&
                            (GetWindow(window, GW_OWNER) == nullptr ||
                             (ex_style & WS_EX_APPWINDOW));
        if (listed) {
          reinterpret_cast<std::vector<std::string>*>(found)->push_back(
              win32ui::WindowText(window));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&titles));
  return titles;
}

}  // namespace tide::test

#endif  // TIDE_WIN32UI_TEST_HELPERS_H_
