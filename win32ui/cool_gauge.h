// The gauge's window class, the twin of qtui's CoolGauge: a horizontal bar
// from MinValue 0 to MaxValue 100, shaded from white (ForeColor) towards
// aqua (ForeColor2), captioned with its value as "%d%%". A value outside the
// range is ignored and the shown one kept, so callers pass raw percentages
// unclamped. Create it with CreateWindowExW after RegisterGauge(). GUI
// thread only.
#ifndef TIDE_WIN32UI_COOL_GAUGE_H_
#define TIDE_WIN32UI_COOL_GAUGE_H_

#include <windows.h>

namespace tide::win32ui {

inline constexpr wchar_t kGaugeClass[] = L"TCoolGauge";
enum GaugeMessage : UINT {
  kGaugeSetProgress = WM_USER + 1,  // wParam: value; ignored outside 0..100
  kGaugeGetProgress,                // returns the value shown
};
void RegisterGauge();
// Sets the gauge's value; a value outside its range is ignored.
void SetGauge(HWND gauge, int value);
int GaugeProgress(HWND gauge);

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_COOL_GAUGE_H_
