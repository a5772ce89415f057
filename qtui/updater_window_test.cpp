#include "qtui/updater_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <atomic>

#include "common/base/errors.h"
#include "qtui/application.h"
#include "qtui/test_helpers.h"

namespace tide::updater {
namespace {

using tide::test::Gate;
using tide::test::MessageBoxCatcher;
using tide::test::WaitFor;

class UpdaterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What TIDE_PULL's main sets.
    SetUpApplication(kApplicationTitle);
  }
};

TEST_F(UpdaterWindowTest, LooksAsDesigned) {
  Gate gate;
  TForm1 form([&](const Config&, RunView&) { gate.Pass(); });
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("程式更新工具"));
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(QFontInfo(form.font()).pixelSize(), 13);
  EXPECT_EQ(form.Memo1->geometry(), QRect(0, 0, 385, 353));
  EXPECT_EQ(form.CoolGauge1->geometry(), QRect(8, 360, 369, 28));
  EXPECT_TRUE(form.rect().contains(form.CoolGauge1->geometry()));
  EXPECT_TRUE(form.Memo1->isReadOnly());
  EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(form.Memo1->focusPolicy() & Qt::TabFocus);
  EXPECT_EQ(form.Memo1->palette().color(QPalette::Base), QColor(192, 192, 192));
  EXPECT_EQ(form.CoolGauge1->ForeColor2(), QColor(0, 255, 255));
  EXPECT_EQ(form.CoolGauge1->Caption(), "0%");
  EXPECT_EQ(form.findChild<QPlainTextEdit*>("Memo1"), form.Memo1);
  EXPECT_EQ(form.findChild<CoolGauge*>("CoolGauge1"), form.CoolGauge1);
  // Nothing runs before the window is shown.
  EXPECT_FALSE(form.RunUnderWay());
  EXPECT_FALSE(gate.Entered());
  gate.Release();
}

// The real wiring: no TIDE_PULL.INI beside the test binary gives no slots,
// so the run logs its closing line, waits 0 ms and the window closes.
TEST_F(UpdaterWindowTest, RealRunWithoutSlotsLogsTheClosingLineAndCloses) {
  TForm1 form;
  EXPECT_EQ(form.config().slot_count, 0);
  form.show();
  ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("所有程式更新完成 !!!"));
}

// Lines and gauge values arrive in order; a close request during the run is
// held until the run has returned, then the window closes.
TEST_F(UpdaterWindowTest, CloseDuringTheRunWaitsForItsEnd) {
  Gate gate;
  std::atomic<int> runs{0};
  TForm1 form([&](const Config&, RunView& view) {
    ++runs;
    view.Log("");
    view.SetGauge(40);
    view.Log("終止 prog 執行中 ...");
    gate.Pass();
    view.SetGauge(150);  // ignored: the gauge keeps 40
    view.SetGauge(-1);
    view.Log("所有程式更新完成 !!!");
  });
  form.show();
  ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
  ASSERT_TRUE(WaitFor([&] { return form.CoolGauge1->Progress() == 40; }));

  EXPECT_FALSE(form.close());
  QTest::qWait(50);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.RunUnderWay());

  gate.Release();
  ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); }));
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("\n終止 prog 執行中 ...\n所有程式更新完成 !!!"));
  EXPECT_EQ(form.CoolGauge1->Progress(), 40);
  EXPECT_EQ(form.CoolGauge1->Caption(), "40%");
  // Showing the window again does not start a second run.
  form.show();
  QTest::qWait(50);
  EXPECT_EQ(runs, 1);
}

TEST_F(UpdaterWindowTest, UnhandledFailureShowsItsTextAndTheWindowStays) {
  MessageBoxCatcher catcher;
  TForm1 form([](const Config&, RunView& view) {
    view.Log("產生 local_PROG.MD5 稽核列表");
    throw IoError("cannot read /opt/Prog/data.bin: Permission denied");
  });
  form.show();
  ASSERT_TRUE(WaitFor([&] { return !catcher.boxes().empty(); }));
  EXPECT_EQ(catcher.boxes()[0].title,
            QString::fromUtf8("Orvalis 程式更新工具"));
  EXPECT_EQ(catcher.boxes()[0].text,
            "cannot read /opt/Prog/data.bin: Permission denied");
  // Qt's own button texts in the windows' language.
  EXPECT_EQ(catcher.boxes()[0].buttons, QStringList({QString::fromUtf8("確定")}));
  QTest::qWait(50);
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.RunUnderWay());
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("產生 local_PROG.MD5 稽核列表"));
  // The user closes it.
  EXPECT_TRUE(form.close());
}

}  // namespace
}  // namespace tide::updater
