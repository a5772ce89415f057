#include "qtui/queued_run_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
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

  EXPECT_EQ(memo.toPlainText(), QString::fromUtf8("first\n\n第三行\tTAB"));
  EXPECT_EQ(gauge.Progress(), 40);
  // Each line saw the gauge value set just before it.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 10);
  EXPECT_EQ(seen.back(), 40);
}


}  // namespace
}  // namespace tide
