// The windows' font: "新細明體" at 13 pixels, falling back to a CJK font the
// system has, so the Chinese captions never show as empty boxes.
#ifndef TIDE_QTUI_WINDOW_FONT_H_
#define TIDE_QTUI_WINDOW_FONT_H_

#include <QFont>

namespace tide {

QFont WindowFont(bool bold);

}  // namespace tide

#endif  // TIDE_QTUI_WINDOW_FONT_H_
