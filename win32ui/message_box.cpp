/*
 * Shows a text in a box with one OK button; both functions go through Box, which converts the
 * texts to UTF-16, and differ just in the icon.
 */
#include "win32ui/message_box.h"

#include "common/base/text.h"

namespace tide::win32ui {
namespace {

void Box(HWND owner, const std::string& text, const std::string& title,
         UINT icon) {
  MessageBoxW(owner, text::ToWide(text).c_str(),
              text::ToWide(title).c_str(), MB_OK | icon);
}

}  // namespace

void ShowMessage(HWND owner, const std::string& text, const std::string& title) {
  Box(owner, text, title, 0);
}

void ShowFailure(HWND owner, const std::string& text, const std::string& title) {
  Box(owner, text, title, MB_ICONERROR);
}

}  // namespace tide::win32ui
