#include "win32ui/window_kit.h"

#include <exception>
#include <utility>

#include "common/base/text.h"

namespace tide::win32ui {
namespace {

constexpr COLORREF kForeColor = RGB(255, 255, 255);
constexpr COLORREF kForeColor2 = RGB(0, 255, 255);  // aqua

// The gauge keeps its value in the window's user data.
void PaintGauge(HWND gauge) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(gauge, &paint);
  RECT client;
  GetClientRect(gauge, &client);
  const int value = static_cast<int>(GetWindowLongPtrW(gauge, GWLP_USERDATA));

  // Off-screen, so the bar does not flicker while a transfer moves it.
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
  HGDIOBJ old_bitmap = SelectObject(memory, bitmap);
  FillRect(memory, &client, GetSysColorBrush(COLOR_BTNFACE));

  RECT inner = client;
  InflateRect(&inner, -1, -1);
  const int filled = (inner.right - inner.left) * value / 100;
  for (int x = 0; x < filled; ++x) {
    // Shaded from ForeColor at the left towards ForeColor2 at the bar's end.
    const int span = filled > 1 ? filled - 1 : 1;
    auto mix = [&](int from, int to) { return from + (to - from) * x / span; };
    const COLORREF colour =
        RGB(mix(GetRValue(kForeColor), GetRValue(kForeColor2)),
            mix(GetGValue(kForeColor), GetGValue(kForeColor2)),
            mix(GetBValue(kForeColor), GetBValue(kForeColor2)));
    RECT column = {inner.left + x, inner.top, inner.left + x + 1, inner.bottom};
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(memory, &column, brush);
    DeleteObject(brush);
  }
  DrawEdge(memory, &client, BDR_SUNKENOUTER, BF_RECT);

  wchar_t caption[16];
  wsprintfW(caption, L"%d%%", value);
  SetBkMode(memory, TRANSPARENT);
  SetTextColor(memory, GetSysColor(COLOR_WINDOWTEXT));
  HGDIOBJ old_font = SelectObject(
      memory, reinterpret_cast<HFONT>(SendMessageW(gauge, WM_GETFONT, 0, 0)));
  DrawTextW(memory, caption, -1, &client,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(memory, old_font);

  BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(memory);
  EndPaint(gauge, &paint);
}

LRESULT CALLBACK GaugeProc(HWND gauge, UINT message, WPARAM wparam,
                           LPARAM lparam) {
  switch (message) {
    case kGaugeSetProgress: {
      const int value = static_cast<int>(wparam);
      if (value < 0 || value > 100) return 0;  // outside: keep what is shown
      SetWindowLongPtrW(gauge, GWLP_USERDATA, value);
      InvalidateRect(gauge, nullptr, FALSE);
      return 0;
    }
    case kGaugeGetProgress:
      return GetWindowLongPtrW(gauge, GWLP_USERDATA);
    case WM_SETFONT:
      SetPropW(gauge, L"TideFont", reinterpret_cast<HANDLE>(wparam));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(GetPropW(gauge, L"TideFont"));
    case WM_NCDESTROY:
      RemovePropW(gauge, L"TideFont");
      break;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      PaintGauge(gauge);
      return 0;
  }
  return DefWindowProcW(gauge, message, wparam, lparam);
}

struct FontSearch {
  const wchar_t* face;
  bool found = false;
};

int CALLBACK NoteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD,
                      LPARAM search) {
  reinterpret_cast<FontSearch*>(search)->found = true;
  return 0;
}

bool FaceInstalled(const wchar_t* face) {
  LOGFONTW wanted = {};
  wanted.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(wanted.lfFaceName, face, LF_FACESIZE);
  FontSearch search{face};
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(dc, &wanted, NoteFace, reinterpret_cast<LPARAM>(&search),
                      0);
  ReleaseDC(nullptr, dc);
  return search.found;
}

void Box(HWND owner, const std::string& text, const std::string& title,
         UINT icon) {
  MessageBoxW(owner, Wide(text).c_str(), Wide(title).c_str(), MB_OK | icon);
}

}  // namespace

void RegisterGauge() {
  WNDCLASSW gauge_class = {};
  gauge_class.lpfnWndProc = GaugeProc;
  gauge_class.hInstance = GetModuleHandleW(nullptr);
  gauge_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  gauge_class.lpszClassName = kGaugeClass;
  RegisterClassW(&gauge_class);  // a second registration fails harmlessly
}

void RegisterFormClass(const wchar_t* class_name, WNDPROC procedure) {
  WNDCLASSW form_class = {};
  form_class.lpfnWndProc = procedure;
  form_class.hInstance = GetModuleHandleW(nullptr);
  form_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  form_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  form_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  form_class.lpszClassName = class_name;
  RegisterClassW(&form_class);  // a second registration fails harmlessly
}

void SetGauge(HWND gauge, int value) {
  SendMessageW(gauge, kGaugeSetProgress, static_cast<WPARAM>(value), 0);
}

int GaugeProgress(HWND gauge) {
  return static_cast<int>(SendMessageW(gauge, kGaugeGetProgress, 0, 0));
}

void AppendLines(HWND memo, const std::wstring& text, bool& has_lines) {
  const std::wstring appended = has_lines ? L"\r\n" + text : text;
  has_lines = true;
  const LRESULT end = GetWindowTextLengthW(memo);
  SendMessageW(memo, EM_SETSEL, end, end);
  SendMessageW(memo, EM_REPLACESEL, FALSE,
               reinterpret_cast<LPARAM>(appended.c_str()));
  SendMessageW(memo, EM_SCROLLCARET, 0, 0);
}

HFONT CreateWindowFont(bool bold) {
  // Ming faces first: their 13 px line is 13 px high, as the layout expects.
  const wchar_t* const faces[] = {L"新細明體", L"PMingLiU", L"MingLiU",
                                  L"AR PL UMing TW", L"Noto Sans CJK TC"};
  const wchar_t* chosen = faces[0];
  for (const wchar_t* face : faces) {
    if (FaceInstalled(face)) {
      chosen = face;
      break;
    }
  }
  return CreateFontW(-13, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                     FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, chosen);
}

void ShowMessage(HWND owner, const std::string& text, const std::string& title) {
  Box(owner, text, title, 0);
}

void ShowFailure(HWND owner, const std::string& text, const std::string& title) {
  Box(owner, text, title, MB_ICONERROR);
}

QueuedRunView::QueuedRunView(HWND window, HWND memo, HWND gauge)
    : window_(window), memo_(memo), gauge_(gauge) {}

void QueuedRunView::Log(const std::string& line) { Push({true, line, 0}); }

void QueuedRunView::SetGauge(int value) { Push({false, {}, value}); }

void QueuedRunView::Push(Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One posted message per batch: the window takes all that queued since.
  if (events_.empty()) PostMessageW(window_, kRunEvents, 0, 0);
  events_.push_back(std::move(event));
}

void QueuedRunView::Drain() {
  std::deque<Event> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events.swap(events_);
  }
  std::wstring batch;
  bool batch_has_lines = false;
  auto flush = [&] {
    if (!batch_has_lines) return;
    AppendLines(memo_, batch, memo_has_lines_);
    batch.clear();
    batch_has_lines = false;
  };
  for (const Event& event : events) {
    if (event.is_line) {
      if (batch_has_lines) batch += L"\r\n";
      batch += Wide(event.line);
      batch_has_lines = true;
    } else {
      flush();
      win32ui::SetGauge(gauge_, event.value);
    }
  }
  flush();
}

RunWorker::~RunWorker() {
  if (thread_.joinable()) thread_.join();
}

void RunWorker::Start(std::function<void()> job) {
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([window = window_, job = std::move(job)] {
    auto* failure = new std::optional<std::string>;
    try {
      job();
    } catch (const std::exception& e) {
      *failure = e.what();
    } catch (...) {
      *failure = std::string();
    }
    PostMessageW(window, kRunDone, 0, reinterpret_cast<LPARAM>(failure));
  });
}

std::optional<std::string> RunWorker::Finish(LPARAM done) {
  if (thread_.joinable()) thread_.join();
  running_ = false;
  auto* failure = reinterpret_cast<std::optional<std::string>*>(done);
  std::optional<std::string> result = std::move(*failure);
  delete failure;
  return result;
}

std::wstring Wide(const std::string& utf8) { return text::ToWide(utf8); }

std::string Utf8(const std::wstring& wide) { return text::FromWide(wide); }

std::string WindowText(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(
      GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return Utf8(text);
}

HWND CreateChild(HWND parent, const wchar_t* window_class, const wchar_t* text,
                 DWORD style, DWORD ex_style, int id, int left, int top,
                 int width, int height, HFONT font) {
  HWND child = CreateWindowExW(
      ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, left, top,
      width, height, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      GetModuleHandleW(nullptr), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

void NextControl(HWND window, WPARAM wparam, LPARAM lparam) {
  HWND next = LOWORD(lparam)
                  ? reinterpret_cast<HWND>(wparam)
                  : GetNextDlgTabItem(window, GetFocus(), wparam != 0);
  if (next == nullptr) return;
  SetFocus(next);
  if (SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) {
    SendMessageW(next, EM_SETSEL, 0, -1);
  }
}

void WindowClosed() {
  PostThreadMessageW(GetCurrentThreadId(), kWindowClosed, 0, 0);
}

HWND CreateLabel(HWND parent, const wchar_t* text, int id, int left, int top,
                 int width, int height, HFONT font) {
  HDC dc = GetDC(parent);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size = {};
  GetTextExtentPoint32W(dc, text, lstrlenW(text), &size);
  SelectObject(dc, old);
  ReleaseDC(parent, dc);
  return CreateChild(parent, L"STATIC", text, SS_LEFT | SS_NOPREFIX, 0, id,
                     left, top, size.cx > width ? size.cx : width, height, font);
}

int RunMessageLoop(HWND window) {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == kWindowClosed) break;
    if (IsWindow(window) && IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace tide::win32ui
