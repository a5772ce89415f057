#include "qtui/window_font.h"

#include <QStringList>

namespace tide {

QFont WindowFont(bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("新細明體"), QStringLiteral("PMingLiU"),
                    QStringLiteral("Noto Sans CJK TC"),
                    QStringLiteral("Noto Serif CJK TC")});
  font.setPixelSize(13);
  font.setBold(bold);
  return font;
}

}  // namespace tide
