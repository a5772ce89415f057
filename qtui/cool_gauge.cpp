/*
 * Draws a captioned bar from one stored value. The setters only store and call update(), which
 * queues a repaint; paintEvent then works out frame, fill and caption afresh from the fields.
 */
#include "qtui/cool_gauge.h"

#include <QLinearGradient>
#include <QPainter>

namespace tide {

CoolGauge::CoolGauge(QWidget* parent) : QWidget(parent) {
  // Qt no longer erases the background first, so paintEvent must cover the whole rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CoolGauge::SetProgress(int value) {
  if (value < min_value_ || value > max_value_ || value == progress_) return;
  progress_ = value;
  update();
}

void CoolGauge::SetForeColor2(const QColor& color) {
  fore_color2_ = color;
  update();
}

QString CoolGauge::Caption() const {
  return QString::asprintf("%d%%", progress_);
}

QSize CoolGauge::sizeHint() const { return QSize(200, 25); }

void CoolGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect frame = rect();
  painter.fillRect(frame, palette().color(QPalette::Window));

  // Sunken frame, then the filled part inside it.
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(frame.topLeft(), frame.topRight());
  painter.drawLine(frame.topLeft(), frame.bottomLeft());
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(frame.bottomLeft(), frame.bottomRight());
  painter.drawLine(frame.topRight(), frame.bottomRight());

  const QRect inner = frame.adjusted(1, 1, -1, -1);
  const int span = max_value_ - min_value_;
  // Multiplying before dividing keeps the integer fraction: 200 px at 33 of 0 to 100 gives 200 *
  // 33 / 100 = 66 px. An empty range gives 0 instead of a division by zero.
  const int filled =
      span > 0 ? inner.width() * (progress_ - min_value_) / span : 0;
  if (filled > 0) {
    // The shade runs across the whole bar, so a full bar ends in ForeColor2.
    QLinearGradient gradient(inner.topLeft(), inner.topRight());
    gradient.setColorAt(0.0, fore_color_);
    gradient.setColorAt(1.0, fore_color2_);
    painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()),
                     gradient);
  }

  // Drawn last, so the fill does not cover the caption.
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(inner, Qt::AlignCenter, Caption());
}

}  // namespace tide
