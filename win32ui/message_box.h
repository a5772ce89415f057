// The two message boxes of the windows, the twins of qtui's: both modal,
// captioned `title`. Texts arrive as UTF-8.
#ifndef TIDE_WIN32UI_MESSAGE_BOX_H_
#define TIDE_WIN32UI_MESSAGE_BOX_H_

#include <windows.h>

#include <string>

namespace tide::win32ui {

// A plain message: the text and an OK button.
void ShowMessage(HWND owner, const std::string& text, const std::string& title);
// A failure no run handled: its message text, with an error icon.
void ShowFailure(HWND owner, const std::string& text, const std::string& title);

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_MESSAGE_BOX_H_
