#include "win32ui/updater_window.h"

#include "common/base/text.h"
#include "updater/update_run.h"
#include "win32ui/controls.h"
#include "win32ui/cool_gauge.h"
#include "win32ui/form.h"
#include "win32ui/window_font.h"

namespace tide::updater {
namespace {

constexpr wchar_t kClassName[] = L"TIDE_PULL_TForm1";
constexpr COLORREF kSilver = RGB(192, 192, 192);

}  // namespace

TForm1::TForm1(UpdateRun run) : application_(kApplicationTitle), run_(std::move(run)) {
  if (!run_) {
    run_ = [](const Config& config, RunView& view) {
      Check_Upgrade(config, view, SystemEnvironment(), /*final_wait=*/true);
    };
  }
  win32ui::RegisterGauge();
  win32ui::RegisterFormClass(kClassName, win32ui::FormProc<TForm1>);

  font_ = win32ui::CreateWindowFont(/*bold=*/false);
  memo_brush_ = CreateSolidBrush(kSilver);
  // The designed outer size; its place is the desktop's centre (Show).
  Form1 = CreateWindowExW(WS_EX_TOPMOST, kClassName,
                          text::ToWide(kWindowCaption).c_str(),
                          WS_OVERLAPPEDWINDOW, 340, 144, 393, 426,
                          application_.handle(), nullptr, GetModuleHandleW(nullptr), this);
  application_.SetForm(Form1);
  SendMessageW(Form1, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  Memo1 = win32ui::CreateChild(
      Form1, L"EDIT", L"",
      ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, WS_EX_CLIENTEDGE,
      kMemo1, 0, 0, 385, 353, font_);
  // Past the 30,000 characters an EDIT box holds by default.
  SendMessageW(Memo1, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);
  CoolGauge1 = win32ui::CreateChild(Form1, win32ui::kGaugeClass, L"", 0, 0,
                                    kCoolGauge1, 8, 360, 369, 28, font_);
  // Closed when the run has returned; after a failure, open with the log.
  AttachRun(Memo1, CoolGauge1, kApplicationTitle, /*close_after_run=*/true);
  FormCreate();
}

TForm1::~TForm1() {
  WaitForRun();  // before the window and what the run uses go
  if (IsWindow(Form1)) DestroyWindow(Form1);
  DeleteObject(font_);
  DeleteObject(memo_brush_);
}

void TForm1::FormCreate() {
  config_ = Read_INI(IniPathBesideExecutable(), IniForm::kUpdater);
}

void TForm1::Show() {
  RECT frame;
  GetWindowRect(Form1, &frame);
  RECT desktop;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &desktop, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  SetWindowPos(Form1, nullptr,
               desktop.left + (desktop.right - desktop.left - width) / 2,
               desktop.top + (desktop.bottom - desktop.top - height) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(Form1, SW_SHOWNORMAL);
  UpdateWindow(Form1);
  // Once the window is on screen, so the run's first lines are seen.
  PostMessageW(Form1, win32ui::kActivate, 0, 0);
}

void TForm1::FormActivate() {
  if (activated_) return;
  activated_ = true;
  StartRun([this](RunView& view) { run_(config_, view); });
}

LRESULT TForm1::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case win32ui::kActivate:
      FormActivate();
      return 0;
    case WM_CTLCOLORSTATIC:
      // A read-only EDIT asks as a static: the log box is silver.
      if (reinterpret_cast<HWND>(lparam) == Memo1) {
        SetBkColor(reinterpret_cast<HDC>(wparam), kSilver);
        return reinterpret_cast<LRESULT>(memo_brush_);
      }
      break;
  }
  return RunForm::Handle(message, wparam, lparam);
}

}  // namespace tide::updater
