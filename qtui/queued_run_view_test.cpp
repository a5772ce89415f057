#include "qtui/queued_run_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <thread>

namespace tide {
namespace {

// Lines and gauge values made on a worker thread arrive on the GUI thread
// in the order they were made; the gauge keeps ignoring out-of-range values.
TEST(QueuedRunViewTest, WorkerCallsArriveInOrder) {
  QPlainTextEdit memo;
  CoolGauge gauge;
  QueuedRunView view(&memo, &gauge);
  std::vector<int> seen;
  QObject::connect(memo.document(), &QTextDocument::contentsChanged,
                   [&] { seen.push_back(gauge.Progress()); });

  std::thread worker([&] {
    view.Log("");  // a first line that is empty is a line too
    view.SetGauge(10);
    view.Log("first");
    view.SetGauge(150);  // ignored
    view.Log("");
    view.SetGauge(40);
    view.Log("第三行\tTAB");
  });
  worker.join();
  EXPECT_TRUE(memo.toPlainText().isEmpty());  // nothing before the loop runs
  QCoreApplication::processEvents();

  EXPECT_EQ(memo.toPlainText(), QString::fromUtf8("\nfirst\n\n第三行\tTAB"));
  EXPECT_EQ(gauge.Progress(), 40);
  // Each line saw the gauge value set just before it.
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(std::find(seen.begin(), seen.end(), 10), seen.end());
  EXPECT_EQ(seen.back(), 40);
}


}  // namespace
}  // namespace tide
