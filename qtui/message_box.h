// The two message boxes of the windows, both modal and captioned with the
// application's title (ApplicationTitle()).
#ifndef TIDE_QTUI_MESSAGE_BOX_H_
#define TIDE_QTUI_MESSAGE_BOX_H_

#include <QString>
#include <QWidget>

namespace tide {

// A plain message: the text and an OK button.
void ShowMessage(QWidget* parent, const QString& text);

// A failure no run handled: its message text, with an error icon.
void ShowFailure(QWidget* parent, const QString& text);

}  // namespace tide

#endif  // TIDE_QTUI_MESSAGE_BOX_H_
