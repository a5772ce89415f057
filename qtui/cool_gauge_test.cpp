#include "qtui/cool_gauge.h"

#include <gtest/gtest.h>

#include <QImage>

namespace tide {
namespace {

TEST(CoolGaugeTest, TakesValuesInRangeAndIgnoresOthers) {
  CoolGauge gauge;
  EXPECT_EQ(gauge.Progress(), 0);
  EXPECT_EQ(gauge.Caption(), "0%");
  struct Case { int value; int shown; };
  const Case cases[] = {{33, 33}, {150, 33}, {-1, 33}, {100, 100},
                        {101, 100}, {0, 0},   {-2147483647, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    gauge.SetProgress(c.value);
    EXPECT_EQ(gauge.Progress(), c.shown);
    EXPECT_EQ(gauge.Caption(), QString::number(c.shown) + "%");
  }
}

// The bar fills in proportion and ends in aqua at the right of a full bar.
TEST(CoolGaugeTest, FillsInProportionTowardsAqua) {
  CoolGauge gauge;
  gauge.resize(202, 20);  // 200 px inside the 1 px frame
  gauge.SetForeColor2(QColor(0, 255, 255));
  gauge.SetProgress(50);
  QImage half = gauge.grab().toImage();
  const QColor background = gauge.palette().color(QPalette::Window);
  // Sample away from the centred caption.
  EXPECT_NE(half.pixelColor(60, 3), background);
  EXPECT_EQ(half.pixelColor(150, 3), background);

  gauge.SetProgress(100);
  QImage full = gauge.grab().toImage();
  QColor right = full.pixelColor(199, 3);
  EXPECT_LT(right.red(), 20);
  EXPECT_GT(right.green(), 235);
  EXPECT_GT(right.blue(), 235);
}

}  // namespace
}  // namespace tide
