// The Win32 pieces both windows share: the gauge, the queued run view, the
// worker thread, message boxes, the font and the message loop. Wide (UTF-16)
// calls only; texts arrive and leave as UTF-8. GUI thread only, except where
// a function says otherwise.
#ifndef TIDE_WIN32UI_WINDOW_KIT_H_
#define TIDE_WIN32UI_WINDOW_KIT_H_

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/base/run_view.h"

namespace tide::win32ui {

// Messages the windows post to themselves.
enum WindowMessage : UINT {
  kRunEvents = WM_APP + 1,  // the queued run view has lines or gauge values
  kRunDone,                 // lParam: std::optional<std::string>* (failure)
  kActivate,                // the window is on screen: start the run
  kWindowClosed,            // posted to the thread: a program's window is gone
};

// The gauge's window class; create it with CreateWindowExW after
// RegisterGauge(). A horizontal bar from MinValue 0 to MaxValue 100, shaded
// from white towards ForeColor2 (aqua), captioned "%d%%".
inline constexpr wchar_t kGaugeClass[] = L"TCoolGauge";
enum GaugeMessage : UINT {
  kGaugeSetProgress = WM_USER + 1,  // wParam: value; ignored outside 0..100
  kGaugeGetProgress,                // returns the value shown
};
void RegisterGauge();
// Sets the gauge's value; a value outside its range is ignored.
void SetGauge(HWND gauge, int value);
int GaugeProgress(HWND gauge);

// Appends `text` (lines joined by "\r\n") as new last lines of the
// multi-line EDIT `memo` in one call; `has_lines` says whether the box
// already holds a line (an empty one included) and becomes true.
void AppendLines(HWND memo, const std::wstring& text, bool& has_lines);

// "新細明體" at 13 pixels, or the first installed face of a Ming fallback
// list, so Chinese captions never show as empty boxes. Owned by the caller.
HFONT CreateWindowFont(bool bold);

// Modal message boxes captioned `title`: a plain message, and an unhandled
// failure (error icon).
void ShowMessage(HWND owner, const std::string& text, const std::string& title);
void ShowFailure(HWND owner, const std::string& text, const std::string& title);

// The RunView a window gives to its run: log lines and gauge values from the
// worker thread are queued and posted to `window` as kRunEvents, where
// Drain() hands them to the log box and the gauge in the order they came.
class QueuedRunView : public RunView {
 public:
  QueuedRunView(HWND window, HWND memo, HWND gauge);
  // Any thread.
  void Log(const std::string& line) override;
  void SetGauge(int value) override;
  // GUI thread, on kRunEvents: every queued line as one append.
  void Drain();

 private:
  struct Event {
    bool is_line;
    std::string line;
    int value;
  };
  void Push(Event event);

  HWND window_;
  HWND memo_;
  HWND gauge_;
  bool memo_has_lines_ = false;
  std::mutex mutex_;
  std::deque<Event> events_;
};

// Runs one job at a time on its own thread and posts kRunDone to `window`
// after every message the job posted, so the window sees all of a run's
// lines before it learns that the run ended.
class RunWorker {
 public:
  explicit RunWorker(HWND window) : window_(window) {}
  ~RunWorker();  // waits for a job under way: a run is never cut off
  void Start(std::function<void()> job);
  bool Running() const { return running_; }
  // On kRunDone: joins the thread and returns the failure the job threw.
  std::optional<std::string> Finish(LPARAM done);

 private:
  HWND window_;
  bool running_ = false;
  std::thread thread_;
};

// UTF-8 <-> UTF-16 for window texts.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);
std::string WindowText(HWND window);

// A form's window class: button-face background, the application icon, and
// `procedure` (FormProc<Form>).
void RegisterFormClass(const wchar_t* class_name, WNDPROC procedure);

// The procedure of every form: the Form passed as CreateWindowExW's creation
// parameter handles each message (Form::Handle) once its window handle is
// set; until then, the default procedure does.
template <class Form>
LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wparam,
                          LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<Form*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr || form->Form1 == nullptr) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  return form->Handle(message, wparam, lparam);
}

// Creates a STATIC label at the designed place, widened when its text in
// `font` needs more room (a fallback font can be wider than the design's).
HWND CreateLabel(HWND parent, const wchar_t* text, int id, int left, int top,
                 int width, int height, HFONT font);

// Creates a child control at the designed place (client coordinates).
HWND CreateChild(HWND parent, const wchar_t* window_class, const wchar_t* text,
                 DWORD style, DWORD ex_style, int id, int left, int top,
                 int width, int height, HFONT font);

// WM_NEXTDLGCTL for a window that is no dialog: IsDialogMessage sends it on
// Tab; focus moves as in a dialog (an edit box's text is selected).
void NextControl(HWND window, WPARAM wparam, LPARAM lparam);

// The message loop of a program's window: Tab, Enter and the default button
// work as in a dialog. Returns when the window is destroyed, which posts
// kWindowClosed to its thread through WindowClosed() (not WM_QUIT, which
// would end any message box still to come on the thread).
int RunMessageLoop(HWND window);
void WindowClosed();

}  // namespace tide::win32ui

#endif  // TIDE_WIN32UI_WINDOW_KIT_H_
