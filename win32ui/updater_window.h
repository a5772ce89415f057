// The updater's Win32 window, the twin of the Qt one: a read-only log box
// and a progress gauge. Created, it reads TIDE_PULL.INI (FormCreate); first
// shown, it runs the update run on a worker thread (FormActivate) and closes
// when the run has returned. A close request during the run waits for the
// run's end. A failure the run did not handle is shown in a message box and
// the window stays open.
#ifndef TIDE_WIN32UI_UPDATER_WINDOW_H_
#define TIDE_WIN32UI_UPDATER_WINDOW_H_

#include <windows.h>

#include <functional>

#include "common/release/config.h"
#include "common/base/run_view.h"
#include "win32ui/form.h"
#include "win32ui/run_form.h"

namespace tide::updater {

// Control ids of the window's parts.
enum ControlId : int { kMemo1 = 101, kCoolGauge1 };

class TForm1 final : public win32ui::RunForm {
 public:
  // The run, called once on a worker thread with the configuration FormCreate
  // read. Throws what it does not handle. Empty: Check_Upgrade with the real
  // machine, waiting process_ok_wait at its end.
  using UpdateRun = std::function<void(const Config&, RunView&)>;

  explicit TForm1(UpdateRun run = {});
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Shows the window centred on the desktop; the run starts once it is up.
  void Show();

  // Form1, the window, comes with RunForm.
  HWND Memo1 = nullptr;
  HWND CoolGauge1 = nullptr;

  const Config& config() const { return config_; }

  // The window's messages (through win32ui::FormProc); what both forms
  // handle alike goes to RunForm::Handle.
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  // The taskbar entry, titled with the application title; owns Form1.
  win32ui::ApplicationWindow application_;

  void FormCreate();
  void FormActivate();

  UpdateRun run_;
  Config config_;
  HFONT font_ = nullptr;
  HBRUSH memo_brush_ = nullptr;
  bool activated_ = false;
};

}  // namespace tide::updater

#endif  // TIDE_WIN32UI_UPDATER_WINDOW_H_
