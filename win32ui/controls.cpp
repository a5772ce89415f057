/*
 * Makes child controls, moves the keyboard focus between them and reads their texts back.
 * CreateLabel measures its text first and leaves the creation to CreateChild, which gives the new
 * control its font.
 */
#include "win32ui/controls.h"

#include "common/base/text.h"

namespace tide::win32ui {

HWND CreateChild(HWND parent, const wchar_t* window_class, const wchar_t* text,
                 DWORD style, DWORD ex_style, int id, int left, int top,
                 int width, int height, HFONT font) {
  HWND child = CreateWindowExW(
      ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, left, top,
      width, height, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      GetModuleHandleW(nullptr), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

HWND CreateLabel(HWND parent, const wchar_t* text, int id, int left, int top,
                 int width, int height, HFONT font) {
  // The text is measured with `font` selected, since a fresh DC measures in the system font. A
  // text 120 pixels wide in a place of 99 gets 120; a shorter one keeps 99.
  HDC dc = GetDC(parent);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size = {};
  GetTextExtentPoint32W(dc, text, lstrlenW(text), &size);
  SelectObject(dc, old);
  ReleaseDC(parent, dc);
  return CreateChild(parent, L"STATIC", text, SS_LEFT | SS_NOPREFIX, 0, id,
                     left, top, size.cx > width ? size.cx : width, height, font);
}

void NextControl(HWND window, WPARAM wparam, LPARAM lparam) {
  // A nonzero low word of lParam means wParam is the window to focus; otherwise a nonzero wParam
  // asks for the previous tab stop, zero for the next.
  HWND next = LOWORD(lparam)
                  ? reinterpret_cast<HWND>(wparam)
                  : GetNextDlgTabItem(window, GetFocus(), wparam != 0);
  if (next == nullptr) return;
  SetFocus(next);
  if (SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) {
    SendMessageW(next, EM_SETSEL, 0, -1);
  }
}

std::string WindowText(HWND window) {
  // One character more for the terminator, which GetWindowTextW writes but leaves out of its
  // count; the resize then drops it.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(
      GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text::FromWide(text);
}

}  // namespace tide::win32ui
