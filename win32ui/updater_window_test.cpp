// TIDE_PULL's Win32 window driven as a user would (win32ui/test_helpers.h):
// the tests look at what the user sees (texts, places, the gauge, message
// boxes, the window closing). Runs under wine on an X display.
#include "win32ui/updater_window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "updater/update_run.h"
#include "win32ui/controls.h"
#include "win32ui/cool_gauge.h"
#include "win32ui/test_helpers.h"

namespace tide {
namespace {

using test::ExpectPlace;
using test::FontHeight;
using test::Gate;
using test::MessageBoxCatcher;
using test::Pump;
using test::PumpUntil;
using win32ui::WindowText;

TEST(UpdaterWindowTest, LooksAsDesigned) {
  Gate gate;
  updater::TForm1 form([&](const Config&, RunView&) { gate.Pass(); });
  form.Show();
  EXPECT_EQ(WindowText(form.Form1), "程式更新工具");
  // The taskbar shows the application title, not the caption.
  EXPECT_EQ(test::TaskbarEntries(), std::vector<std::string>{"Orvalis 程式更新工具"});
  EXPECT_TRUE(GetWindowLongPtrW(form.Form1, GWL_EXSTYLE) & WS_EX_TOPMOST);
  RECT outer;
  GetWindowRect(form.Form1, &outer);
  EXPECT_EQ(outer.right - outer.left, 393);
  EXPECT_EQ(outer.bottom - outer.top, 426);
  RECT desktop;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  EXPECT_LE(std::abs((outer.left + outer.right) - (desktop.left + desktop.right)), 1);
  EXPECT_EQ(FontHeight(form.Memo1), -13);
  ExpectPlace(form.Memo1, 0, 0, 385, 353);
  ExpectPlace(form.CoolGauge1, 8, 360, 369, 28);
  const LONG_PTR memo_style = GetWindowLongPtrW(form.Memo1, GWL_STYLE);
  EXPECT_TRUE(memo_style & ES_READONLY);
  EXPECT_TRUE(memo_style & WS_VSCROLL);
  EXPECT_FALSE(memo_style & WS_TABSTOP);
  EXPECT_EQ(win32ui::GaugeProgress(form.CoolGauge1), 0);
  ASSERT_TRUE(PumpUntil([&] { return gate.Entered(); }));  // started once shown
  gate.Release();
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(form.Form1); }));
}

// A long run's lines all arrive, in order, past the EDIT box's default
// 30,000 characters; the gauge ignores values outside 0..100; the window
// closes when the run returns.
TEST(UpdaterWindowTest, RunLinesAndGaugeArriveInOrderAndTheWindowCloses) {
  Gate gate;
  updater::TForm1 form([&](const Config&, RunView& view) {
    for (int i = 0; i < 3000; ++i) {
      view.Log("/Prog/檔案" + std::to_string(i) + ".dat 更新 (x)");
    }
    view.SetGauge(42);
    view.SetGauge(150);
    view.SetGauge(-1);
    gate.Pass();
  });
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) want += "\r\n";
    want += "/Prog/檔案" + std::to_string(i) + ".dat 更新 (x)";
  }
  form.Show();
  ASSERT_TRUE(PumpUntil([&] { return gate.Entered(); }));
  Pump(200);
  const std::string seen = WindowText(form.Memo1);
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_TRUE(seen == want);
  EXPECT_EQ(win32ui::GaugeProgress(form.CoolGauge1), 42);
  gate.Release();
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(form.Form1); }));
}

TEST(UpdaterWindowTest, CloseDuringTheRunWaitsForItsEnd) {
  Gate gate;
  updater::TForm1 form([&](const Config&, RunView& view) {
    view.Log("終止 prog.exe 執行中 ...");
    gate.Pass();
  });
  form.Show();
  ASSERT_TRUE(PumpUntil([&] { return gate.Entered(); }));
  PostMessageW(form.Form1, WM_CLOSE, 0, 0);
  Pump(100);
  EXPECT_TRUE(IsWindow(form.Form1));
  EXPECT_TRUE(form.RunUnderWay());
  EXPECT_EQ(WindowText(form.Memo1), "終止 prog.exe 執行中 ...");
  gate.Release();
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(form.Form1); }));
}

TEST(UpdaterWindowTest, UnhandledFailureShowsItsTextAndTheWindowStays) {
  MessageBoxCatcher catcher;
  updater::TForm1 form([](const Config&, RunView& view) {
    view.Log("產生 local_PROG.MD5 稽核列表");
    throw IoError("cannot read C:\\Prog\\data.bin");
  });
  form.Show();
  ASSERT_TRUE(PumpUntil([&] { return !catcher.boxes().empty(); }));
  EXPECT_EQ(catcher.boxes()[0].title, "Orvalis 程式更新工具");
  EXPECT_EQ(catcher.boxes()[0].text, "cannot read C:\\Prog\\data.bin");
  Pump(100);
  EXPECT_TRUE(IsWindow(form.Form1));
  EXPECT_FALSE(form.RunUnderWay());
  EXPECT_EQ(WindowText(form.Memo1), "產生 local_PROG.MD5 稽核列表");
  PostMessageW(form.Form1, WM_CLOSE, 0, 0);  // the user closes it
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(form.Form1); }));
}

}  // namespace
}  // namespace tide
