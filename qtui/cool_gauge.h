// A horizontal progress gauge: a bar that fills in proportion to its value
// between MinValue (0) and MaxValue (100), shaded from ForeColor towards
// ForeColor2, captioned with its value as "N%". A value outside the range is
// ignored and the shown one kept, so callers pass raw percentages unclamped.
// GUI thread only.
#ifndef TIDE_QTUI_COOL_GAUGE_H_
#define TIDE_QTUI_COOL_GAUGE_H_

#include <QColor>
#include <QWidget>

namespace tide {

class CoolGauge : public QWidget {
  Q_OBJECT

 public:
  explicit CoolGauge(QWidget* parent = nullptr);

  int Progress() const { return progress_; }
  // Takes `value` when MinValue <= value <= MaxValue; otherwise does nothing.
  void SetProgress(int value);

  int MinValue() const { return min_value_; }
  int MaxValue() const { return max_value_; }

  void SetForeColor2(const QColor& color);
  QColor ForeColor2() const { return fore_color2_; }

  // The caption as drawn: the value through the format "%d%%".
  QString Caption() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int min_value_ = 0;
  int max_value_ = 100;
  int progress_ = 0;
  QColor fore_color_ = Qt::white;
  QColor fore_color2_ = QColor(0, 255, 255);  // aqua
};

}  // namespace tide

#endif  // TIDE_QTUI_COOL_GAUGE_H_
