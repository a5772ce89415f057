// The windows' font, the twin of qtui's WindowFont: "新細明體" at 13 pixels,
// or the first installed face of a Ming fallback list, so Chinese captions
// never show as empty boxes.
#ifndef TIDE_WIN32UI_WINDOW_FONT_H_
#define TIDE_WIN32UI_WINDOW_FONT_H_

#include <windows.h>

namespace tide::win32ui {

// A new font, owned by the caller (DeleteObject).
HFONT CreateWindowFont(bool bold);

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_WINDOW_FONT_H_
