// What both window programs set up once, before their window exists: the
// application title of message boxes, and Qt's own Traditional Chinese texts
// for the buttons and dialogs it draws (the windows speak only Chinese).
// GUI thread only.
#ifndef TIDE_QTUI_APPLICATION_H_
#define TIDE_QTUI_APPLICATION_H_

#include <QString>

namespace tide {

// `title`: the caption of message boxes; null keeps the name Qt derives from
// the executable. The title is kept apart from Qt's application display
// name, which the X11 platform would append to every window's caption.
// Loads Qt's zh_TW translations when the system has them.
void SetUpApplication(const char* title);

// The caption of message boxes.
QString ApplicationTitle();

}  // namespace tide

#endif  // TIDE_QTUI_APPLICATION_H_
