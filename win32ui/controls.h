// The child controls of a form, made at their designed places, and the
// texts they hold: what Qt's widgets do for the Qt windows. Texts arrive
// and leave as UTF-8. GUI thread only.
#ifndef TIDE_WIN32UI_CONTROLS_H_
#define TIDE_WIN32UI_CONTROLS_H_

#include <windows.h>

#include <string>

namespace tide::win32ui {

// Creates a child control at the designed place (client coordinates).
HWND CreateChild(HWND parent, const wchar_t* window_class, const wchar_t* text,
                 DWORD style, DWORD ex_style, int id, int left, int top,
                 int width, int height, HFONT font);

// Creates a STATIC label at the designed place, widened when its text in
// `font` needs more room (a fallback font can be wider than the design's).
HWND CreateLabel(HWND parent, const wchar_t* text, int id, int left, int top,
                 int width, int height, HFONT font);

// WM_NEXTDLGCTL for a window that is no dialog: IsDialogMessage sends it on
// Tab; focus moves as in a dialog (an edit box's text is selected).
void NextControl(HWND window, WPARAM wparam, LPARAM lparam);

// The text of `window` (a caption, or what a control holds), as UTF-8.
std::string WindowText(HWND window);

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_CONTROLS_H_
