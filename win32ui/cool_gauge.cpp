/*
 * Draws a percentage bar as a window class of its own. The value lives in the window's user data:
 * a set message checks and stores it and asks for a repaint, and PaintGauge reads it back.
 * SetGauge and GaugeProgress just send messages, so the window handle is all a caller keeps.
 * RegisterGauge has to run before the first gauge is created.
 */
#include "win32ui/cool_gauge.h"

namespace tide::win32ui {
namespace {

constexpr COLORREF kForeColor = RGB(255, 255, 255);
constexpr COLORREF kForeColor2 = RGB(0, 255, 255);  // aqua

// The gauge keeps its value in the window's user data.
void PaintGauge(HWND gauge) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(gauge, &paint);
  RECT client;
  GetClientRect(gauge, &client);
  // User data starts at zero, so a new gauge shows 0%.
  const int value = static_cast<int>(GetWindowLongPtrW(gauge, GWLP_USERDATA));

  // Off-screen, so the bar does not flicker while a transfer moves it.
  HDC memory = CreateCompatibleDC(dc);
  // Made from the window's DC: a new memory DC holds a monochrome bitmap, and one compatible with
  // it would lose the colours.
  HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
  HGDIOBJ old_bitmap = SelectObject(memory, bitmap);
  FillRect(memory, &client, GetSysColorBrush(COLOR_BTNFACE));

  RECT inner = client;
  InflateRect(&inner, -1, -1);
  // Whole columns, rounded down: a client 441 wide leaves 439 inside the edge, and at 50 that
  // gives 219.
  const int filled = (inner.right - inner.left) * value / 100;
  for (int x = 0; x < filled; ++x) {
    // Shaded from ForeColor at the left towards ForeColor2 at the bar's end.
    const int span = filled > 1 ? filled - 1 : 1;
    // Column 0 gets `from` and the last one `to`. With 101 columns, red at x = 50 is 255 - 255 *
    // 50 / 100 = 128. `span` is at least 1, so a single column does not divide by zero.
    auto mix = [&](int from, int to) { return from + (to - from) * x / span; };
    const COLORREF colour =
        RGB(mix(GetRValue(kForeColor), GetRValue(kForeColor2)),
            mix(GetGValue(kForeColor), GetGValue(kForeColor2)),
            mix(GetBValue(kForeColor), GetBValue(kForeColor2)));
    RECT column = {inner.left + x, inner.top, inner.left + x + 1, inner.bottom};
    // Each column has its own brush, freed at once; kept ones would use up GDI handles with every
    // repaint.
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(memory, &column, brush);
    DeleteObject(brush);
  }
  DrawEdge(memory, &client, BDR_SUNKENOUTER, BF_RECT);

  wchar_t caption[16];
  wsprintfW(caption, L"%d%%", value);
  SetBkMode(memory, TRANSPARENT);
  SetTextColor(memory, GetSysColor(COLOR_WINDOWTEXT));
  HGDIOBJ old_font = SelectObject(
      memory, reinterpret_cast<HFONT>(SendMessageW(gauge, WM_GETFONT, 0, 0)));
  DrawTextW(memory, caption, -1, &client,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(memory, old_font);

  BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
  // A bitmap still selected into a DC cannot be deleted, so the old one goes back first.
  SelectObject(memory, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(memory);
  EndPaint(gauge, &paint);
}

LRESULT CALLBACK GaugeProc(HWND gauge, UINT message, WPARAM wparam,
                           LPARAM lparam) {
  switch (message) {
    case kGaugeSetProgress: {
      // The cast brings a negative number back from the unsigned wParam, so -1 fails the range
      // check instead of passing as a huge value.
      const int value = static_cast<int>(wparam);
      if (value < 0 || value > 100) return 0;  // outside: keep what is shown
      SetWindowLongPtrW(gauge, GWLP_USERDATA, value);
      InvalidateRect(gauge, nullptr, FALSE);
      return 0;
    }
    case kGaugeGetProgress:
      return GetWindowLongPtrW(gauge, GWLP_USERDATA);
    case WM_SETFONT:
      // User data is taken by the value, so the font is kept as a window property. The gauge does
      // not own it: WM_NCDESTROY removes the property and leaves the font alone.
      SetPropW(gauge, L"TideFont", reinterpret_cast<HANDLE>(wparam));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(GetPropW(gauge, L"TideFont"));
    case WM_NCDESTROY:
      RemovePropW(gauge, L"TideFont");
      break;
    // Claims the background as erased: PaintGauge covers the whole client area, and erasing first
    // would flicker.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      PaintGauge(gauge);
      return 0;
  }
  return DefWindowProcW(gauge, message, wparam, lparam);
}

}  // namespace

void RegisterGauge() {
  WNDCLASSW gauge_class = {};
  gauge_class.lpfnWndProc = GaugeProc;
  gauge_class.hInstance = GetModuleHandleW(nullptr);
  gauge_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  gauge_class.lpszClassName = kGaugeClass;
  RegisterClassW(&gauge_class);  // a second registration fails harmlessly
}

void SetGauge(HWND gauge, int value) {
  SendMessageW(gauge, kGaugeSetProgress, static_cast<WPARAM>(value), 0);
}

int GaugeProgress(HWND gauge) {
  return static_cast<int>(SendMessageW(gauge, kGaugeGetProgress, 0, 0));
}

}  // namespace tide::win32ui
