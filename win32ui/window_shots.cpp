// Pictures of the Win32 windows during real runs, taken by
// scripts/screenshots-windows.sh: this program runs one window through a
// real run and, while the run is under way, prints "ready LEFT TOP WIDTH
// HEIGHT" (the window's place on the screen) for the script to grab it.
//   window_shots publisher EXE HOST USER PASSWORD
//   window_shots updater INI
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/release/config.h"
#include "common/base/text.h"
#include "updater/update_run.h"
#include "win32ui/controls.h"
#include "win32ui/cool_gauge.h"
#include "win32ui/publisher_window.h"
#include "win32ui/updater_window.h"

namespace {

using tide::text::FromWide;

void Pump(int ms) {
  const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
  while (GetTickCount() < end) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(5);
  }
}

// Pumps until the run is under way (log lines shown, the gauge between 5
// and 95) and reports the window's place while the run goes on; then pumps
// until the log box holds `last` and a second more, so the run ends whole.
int ShowDuringRun(HWND form, HWND memo, HWND gauge, const std::string& last) {
  bool shown = false;
  for (int waited = 0; waited < 120000; waited += 20) {
    const std::string log = tide::win32ui::WindowText(memo);
    if (log.find(last) != std::string::npos || !IsWindow(form)) {
      if (!shown) {
        std::fprintf(stderr, "the run ended before it could be seen under way\n");
        return 1;
      }
      Pump(1000);
      return 0;
    }
    const int progress = tide::win32ui::GaugeProgress(gauge);
    if (!shown && !log.empty() && progress >= 5 && progress <= 95) {
      Pump(20);  // the gauge's paint
      // The client area: without a window manager nobody draws the frame.
      RECT place;
      GetClientRect(form, &place);
      MapWindowPoints(form, nullptr, reinterpret_cast<POINT*>(&place), 2);
      std::printf("ready %ld %ld %ld %ld\n", place.left, place.top,
                  place.right - place.left, place.bottom - place.top);
      std::fflush(stdout);
      shown = true;
    }
    Pump(20);
  }
  std::fprintf(stderr, "the run did not end; its log:\n%s\n",
               tide::win32ui::WindowText(memo).c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string mode = argc > 1 ? FromWide(argv[1]) : "";
  if (mode == "publisher" && argc == 6) {
    const std::string exe = FromWide(argv[2]);
    tide::publisher::TForm1 form({{}, [exe] { return exe; }});
    form.Show();
    SendMessageW(form.Form1, WM_COMMAND, MAKEWPARAM(tide::publisher::kButton1, BN_CLICKED), 0);
    SetWindowTextW(form.le_ftp_server, argv[3]);
    SetWindowTextW(form.le_ftp_user, argv[4]);
    SetWindowTextW(form.le_ftp_pass, argv[5]);
    SendMessageW(form.Form1, WM_COMMAND, MAKEWPARAM(tide::publisher::kBitBtn1, BN_CLICKED), 0);
    return ShowDuringRun(form.Form1, form.Memo1, form.CoolGauge1, "所有程式上傳完成 !!!");
  }
  if (mode == "updater" && argc == 3) {
    const tide::Config config =
        tide::Read_INI(tide::text::ToPath(FromWide(argv[2])), tide::IniForm::kUpdater);
    // The run's final wait (process_ok_wait) keeps the window up meanwhile.
    tide::updater::TForm1 form([config](const tide::Config&, tide::RunView& view) {
      tide::updater::Check_Upgrade(config, view,
                                   tide::updater::SystemEnvironment(), true);
    });
    form.Show();
    return ShowDuringRun(form.Form1, form.Memo1, form.CoolGauge1, "所有程式更新完成 !!!");
  }
  std::fprintf(stderr,
               "usage: window_shots publisher EXE HOST USER PASSWORD\n"
               "       window_shots updater INI\n");
  return 2;
}
