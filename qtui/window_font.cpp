#include "qtui/window_font.h"

#include <QStringList>

namespace tide {

QFont WindowFont(bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("新細明體"), QStringLiteral("PMingLiU"),
                    // a Ming face whose 13 px line is 13 px high, as designed
                    QStringLiteral("AR PL UMing TW"),
                    QStringLiteral("Noto Sans CJK TC"),
                    QStringLiteral("Noto Serif CJK TC")});
  font.setPixelSize(13);
  font.setBold(bold);
  return font;
}

}  // namespace tide
