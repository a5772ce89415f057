/*
 * Builds the publisher's form and turns its control messages into a publish run. Choosing an
 * executable fills selection_ and the file list, a click in the list sets the skip name, and
 * BitBtn1Click gathers these with the typed texts into one PublishInput for the worker. Button1
 * doubles as state: disabled, it marks an accepted source, and RunEnded enables it again depending
 * on the outcome. The worker writes result_, so the window reads it after the run has ended, and
 * the destructor waits for the run before it frees anything.
 */
#include "win32ui/publisher_window.h"

#include <commdlg.h>

#include "common/base/text.h"
#include "common/platform/fs.h"
#include "win32ui/controls.h"
#include "win32ui/cool_gauge.h"
#include "win32ui/form.h"
#include "win32ui/message_box.h"
#include "win32ui/window_font.h"

namespace tide::publisher {
namespace {

constexpr wchar_t kClassName[] = L"TIDE_PUSH_TForm1";
constexpr char kSeparator = '\\';
constexpr int kItemHeight = 13;  // FileListBox1's rows
constexpr int kGlyphSize = 16;

// A folder counts as missing, and so does a path whose attributes cannot be read.
bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(text::ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The OK glyph of the publish button: a green tick on a transparent
// (button face) ground.
HBITMAP MakeOkGlyph() {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Made from the screen DC, as a bitmap compatible with the new memory DC would be monochrome.
  HBITMAP glyph = CreateCompatibleBitmap(screen, kGlyphSize, kGlyphSize);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, glyph);
  RECT all = {0, 0, kGlyphSize, kGlyphSize};
  // DrawDisabledGlyph tells the shape from the ground by this very colour, so the two must keep
  // using the same one.
  FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
  HPEN pen = CreatePen(PS_SOLID, 3, RGB(0, 128, 0));
  HGDIOBJ old_pen = SelectObject(dc, pen);
  const POINT tick[] = {{2, 8}, {6, 12}, {13, 3}};
  Polyline(dc, tick, 3);
  SelectObject(dc, old_pen);
  DeleteObject(pen);
  SelectObject(dc, old);
  DeleteDC(dc);
  // The caller owns the bitmap; the form deletes it in its destructor.
  return glyph;
}

// `glyph` as a disabled button shows it: its shape (every pixel not of the
// button face) embossed in the highlight and shadow colours. DrawState's
// own disabled form takes a colour bitmap for a mask and fills the whole
// square.
void DrawDisabledGlyph(HDC dc, HBITMAP glyph, int left, int top) {
  HDC glyph_dc = CreateCompatibleDC(dc);
  HGDIOBJ old_glyph = SelectObject(glyph_dc, glyph);
  HDC mask_dc = CreateCompatibleDC(dc);
  HBITMAP mask = CreateBitmap(kGlyphSize, kGlyphSize, 1, 1, nullptr);
  HGDIOBJ old_mask = SelectObject(mask_dc, mask);
  // Colour to monochrome: the ground (the background colour) becomes 1,
  // the shape 0.
  SetBkColor(glyph_dc, GetSysColor(COLOR_BTNFACE));
  BitBlt(mask_dc, 0, 0, kGlyphSize, kGlyphSize, glyph_dc, 0, 0, SRCCOPY);
  // Blitting monochrome to colour turns 0 bits into the text colour and 1 bits into the background
  // colour. Black and white therefore hand the raster operation a clean mask, whatever colours the
  // DC had.
  const COLORREF old_text = SetTextColor(dc, RGB(0, 0, 0));
  const COLORREF old_back = SetBkColor(dc, RGB(255, 255, 255));
  // Where the mask is 0 the brush, elsewhere what is there (PSDPxax).
  constexpr DWORD kBrushThroughMask = 0x00B8074A;
  HGDIOBJ old_brush = SelectObject(dc, GetSysColorBrush(COLOR_BTNHIGHLIGHT));
  // The highlight goes first, one pixel down and right; the shadow drawn after it covers the
  // overlap and leaves a light rim.
  BitBlt(dc, left + 1, top + 1, kGlyphSize, kGlyphSize, mask_dc, 0, 0, kBrushThroughMask);
  SelectObject(dc, GetSysColorBrush(COLOR_BTNSHADOW));
  BitBlt(dc, left, top, kGlyphSize, kGlyphSize, mask_dc, 0, 0, kBrushThroughMask);
  SelectObject(dc, old_brush);
  // The DC belongs to the button being drawn and the caption follows in it, so its colours are put
  // back.
  SetTextColor(dc, old_text);
  SetBkColor(dc, old_back);
  SelectObject(mask_dc, old_mask);
  DeleteObject(mask);
  DeleteDC(mask_dc);
  SelectObject(glyph_dc, old_glyph);
  DeleteDC(glyph_dc);
}

// BitBtn1: a push button with its glyph left of the caption, framed as the
// window's default button.
void DrawBitBtn(const DRAWITEMSTRUCT& item, HBITMAP glyph) {
  RECT frame = item.rcItem;
  HDC dc = item.hDC;
  const bool pressed = item.itemState & ODS_SELECTED;
  const bool disabled = item.itemState & ODS_DISABLED;
  FrameRect(dc, &frame, GetSysColorBrush(COLOR_WINDOWFRAME));  // default
  InflateRect(&frame, -1, -1);
  DrawFrameControl(dc, &frame, DFC_BUTTON,
                   DFCS_BUTTONPUSH | (pressed ? DFCS_PUSHED : 0));

  wchar_t caption[64];
  const int length = GetWindowTextW(item.hwndItem, caption, 64);
  SIZE text_size;
  GetTextExtentPoint32W(dc, caption, length, &text_size);
  const int gap = 4;
  // Glyph, gap and caption are centred as one block. In a button 146 wide the frame runs from 1 to
  // 145; a caption of 76 makes the block 96, so the glyph starts at (1 + 145 - 96) / 2 = 25 and
  // the caption at 45.
  const int width = kGlyphSize + gap + text_size.cx;
  // A pressed button's content moves one pixel right and down with its face.
  const int shift = pressed ? 1 : 0;
  int left = (frame.left + frame.right - width) / 2 + shift;
  const int middle = (frame.top + frame.bottom) / 2 + shift;
  if (disabled) {
    DrawDisabledGlyph(dc, glyph, left, middle - kGlyphSize / 2);
  } else {
    DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(glyph), 0, left,
               middle - kGlyphSize / 2, kGlyphSize, kGlyphSize, DST_BITMAP | DSS_NORMAL);
  }
  left += kGlyphSize + gap;
  SetBkMode(dc, TRANSPARENT);
  // The extra pixel at the bottom makes up for halving an odd height: 13 gives 6 above and 6 below
  // the middle, one row short.
  RECT text = {left, middle - text_size.cy / 2, left + text_size.cx,
               middle + text_size.cy / 2 + 1};
  if (disabled) {
    DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(caption), length,
               text.left, text.top, text_size.cx, text_size.cy,
               DST_TEXT | DSS_DISABLED);
  } else {
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    DrawTextW(dc, caption, length, &text, DT_SINGLELINE | DT_NOCLIP);
  }
  if (item.itemState & ODS_FOCUS) {
    RECT focus = frame;
    InflateRect(&focus, -4, -4);
    DrawFocusRect(dc, &focus);
  }
}

}  // namespace

// application_ is the first member declared, so it exists before the form it owns and goes after
// the destructor's body has destroyed that form. Title() can be called this early because it reads
// no member.
TForm1::TForm1(Seams seams)
    : application_(Title()),
      run_(std::move(seams.run)),
      choose_file_(std::move(seams.choose_file)) {
  if (!run_) {
    run_ = [](const PublishInput& input, RunView& view) {
      return tide::publisher::BitBtn1Click(input, view, SystemEnvironment());
    };
  }
  // Both window classes must be registered before the windows below are created from them.
  win32ui::RegisterGauge();
  win32ui::RegisterFormClass(kClassName, win32ui::FormProc<TForm1>);

  font_ = win32ui::CreateWindowFont(/*bold=*/true);
  ok_glyph_ = MakeOkGlyph();
  // `this` reaches FormProc as a void pointer and is cast back to TForm1 there, so the type passed
  // here and the template argument above must agree.
  Form1 = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName,
                          text::ToWide(kWindowCaption).c_str(),
                          WS_OVERLAPPEDWINDOW, 153, 114, 470, 490,
                          application_.handle(), nullptr, GetModuleHandleW(nullptr), this);
  application_.SetForm(Form1);
  SendMessageW(Form1, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);

  // Created in keyboard order: Button1, Memo1, the three edit boxes,
  // BitBtn1, FileListBox1 (the order IsDialogMessage tabs through).
  Button1 = win32ui::CreateChild(Form1, L"BUTTON",
                                 text::ToWide("1. 選擇主執行檔").c_str(),
                                 BS_PUSHBUTTON | WS_TABSTOP, 0, kButton1, 14, 8,
                                 266, 41, font_);
  Memo1 = win32ui::CreateChild(
      Form1, L"EDIT", L"",
      ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP,
      WS_EX_CLIENTEDGE, kMemo1, 8, 200, 441, 217, font_);
  // Past the 30,000 characters an EDIT box holds by default.
  SendMessageW(Memo1, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);
  le_ftp_server = LabeledEdit(kLeFtpServerLabel, kLeFtpServer,
                              L"3. FTP 主機 IP 位置", 120, 296, 24);
  le_ftp_user =
      LabeledEdit(kLeFtpUserLabel, kLeFtpUser, L"4. 用戶帳號", 71, 296, 72);
  // Limits typing to 16 characters; a longer entry cannot be typed or pasted.
  SendMessageW(le_ftp_user, EM_SETLIMITTEXT, 16, 0);
  le_ftp_pass =
      LabeledEdit(kLeFtpPassLabel, kLeFtpPass, L"5. 用戶密碼", 71, 296, 120);
  SendMessageW(le_ftp_pass, EM_SETLIMITTEXT, 16, 0);
  SendMessageW(le_ftp_pass, EM_SETPASSWORDCHAR, L'*', 0);
  BitBtn1 = win32ui::CreateChild(Form1, L"BUTTON",
                                 text::ToWide("6. 開始上傳").c_str(),
                                 BS_OWNERDRAW | WS_TABSTOP, 0, kBitBtn1, 295,
                                 152, 146, 41, font_);
  // Without LBS_NOTIFY the list would send no LBN_SELCHANGE and a pick would go unnoticed. There
  // is no LBS_SORT, so the names stay in the order they are added.
  FileListBox1 = win32ui::CreateChild(
      Form1, L"LISTBOX", L"",
      LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP,
      WS_EX_CLIENTEDGE, kFileListBox1, 12, 72, 265, 113, font_);
  SendMessageW(FileListBox1, LB_SETITEMHEIGHT, 0, kItemHeight);
  Label1 = win32ui::CreateLabel(Form1, text::ToWide("2. 選擇忽略檔案").c_str(),
                                kLabel1, 11, 56, 99, 13, font_);
  CoolGauge1 = win32ui::CreateChild(Form1, win32ui::kGaugeClass, L"", 0, 0,
                                    kCoolGauge1, 8, 424, 441, 25, font_);

  // The window stays up after a run, whatever its end.
  AttachRun(Memo1, CoolGauge1, Title(), /*close_after_run=*/false);
  // Read once, here: each run of this window gets the same config_, even if the file changes
  // meanwhile.
  config_ = Read_INI(IniPathBesideExecutable(), IniForm::kPublisher);
  SendMessageW(FileListBox1, LB_RESETCONTENT, 0, 0);
}

TForm1::~TForm1() {
  // The worker's function holds `this` and writes result_, so the form must outlast it.
  WaitForRun();  // before the window and what the run uses go
  // The window may already be gone when the operator has closed it.
  if (IsWindow(Form1)) DestroyWindow(Form1);
  // Deleted after the window, whose controls draw with the font until they are destroyed.
  DeleteObject(font_);
  DeleteObject(ok_glyph_);
}

// Gives back the edit box; the label can be reached by its id. For a box at top 24 the label
// starts at 24 - 3 - 13 = 8 and ends at 21. `label_width` is a minimum, as CreateLabel widens a
// label whose text needs more.
HWND TForm1::LabeledEdit(int label_id, int edit_id, const wchar_t* label,
                         int label_width, int left, int top) {
  // The label above the box, 3 pixels apart, 13 high.
  win32ui::CreateLabel(Form1, label, label_id, left, top - 3 - 13,
                       label_width, 13, font_);
  return win32ui::CreateChild(Form1, L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP,
                              WS_EX_CLIENTEDGE, edit_id, left, top, 140, 21,
                              font_);
}

void TForm1::Show() {
  ShowWindow(Form1, SW_SHOWNORMAL);
  UpdateWindow(Form1);
  SetFocus(Button1);
}

std::string TForm1::Title() const {
  // No application title is set: the executable's name, as the platform
  // derives it.
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, length);
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // name.
  name = name.substr(name.find_last_of(L"\\/") + 1);
  // Cuts at the last dot, so "tool.v2.exe" becomes "tool.v2"; a name without a dot stays whole.
  return text::FromWide(name.substr(0, name.rfind(L'.')));
}

std::string TForm1::OpenDialog1() {
  // A fresh, empty name box each time the dialog opens.
  std::wstring file(32768, L'\0');
  const std::wstring title = text::ToWide("選擇主執行檔");
  // Pairs of description and pattern, each ended by a null; the literal's own terminator adds the
  // second null that closes the list.
  static const wchar_t kFilter[] = L"EXE files (*.exe)\0*.EXE\0";
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = Form1;
  dialog.lpstrFilter = kFilter;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrInitialDir = L"C:";
  dialog.lpstrTitle = title.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_NONETWORKBUTTON |
                 OFN_ENABLESIZING;
  // A cancelled dialog and one that failed look the same to the caller: an empty text.
  if (!GetOpenFileNameW(&dialog)) return {};
  // c_str() stops at the first null; converting `file` itself would take in the unused rest of the
  // buffer.
  return text::FromWide(file.c_str());
}

// Plays the dialog's events in order: OpenDialog1CanClose when a file was chosen, then
// OpenDialog1Close in either case, which does the checking.
void TForm1::Button1Click() {
  selection_.main_executable_path.clear();
  selection_.source_folder.clear();
  selection_.main_executable_name.clear();
  selection_.audit_list_name.clear();
  // The skip name is kept.
  const std::string chosen = choose_file_ ? choose_file_() : OpenDialog1();
  if (!chosen.empty()) OpenDialog1CanClose(chosen);
  OpenDialog1Close();
}

void TForm1::OpenDialog1CanClose(const std::string& file_name) {
  selection_.main_executable_path = file_name;
}

void TForm1::OpenDialog1Close() {
  // A cancelled dialog leaves the path empty and lands here too.
  if (!FileExists(selection_.main_executable_path)) {
    win32ui::ShowMessage(Form1, kFileMissingMessage, Title());
    return;
  }
  // Success disables Button1, which marks the source as accepted and blocks another choice until
  // RunEnded enables it. A refused folder leaves it enabled for a new try.
  EnableWindow(Button1, !Parse_FilePathName());
}

bool TForm1::Parse_FilePathName() {
  // Qualified because the member of the same name hides the free function.
  if (!tide::publisher::Parse_FilePathName(selection_, kSeparator)) {
    win32ui::ShowMessage(Form1, kRootFolderMessage, Title());
    return false;
  }
  // Comes after the parse, since the list is read from the source folder in selection_.
  FillFileList();
  return true;
}

void TForm1::FillFileList() {
  SendMessageW(FileListBox1, LB_RESETCONTENT, 0, 0);
  for (const std::string& name : os::VisibleFilesIn(selection_.source_folder)) {
    // The temporary wide string lives until SendMessageW returns, and by then the list box has its
    // own copy.
    SendMessageW(FileListBox1, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(text::ToWide(name).c_str()));
  }
}

void TForm1::FileListBox1Click() {
  std::string picked;
  const LRESULT index = SendMessageW(FileListBox1, LB_GETCURSEL, 0, 0);
  // With nothing selected `picked` stays empty and still goes to SkipNameFromPick, whose answer
  // replaces the earlier skip name.
  if (index != LB_ERR) {
    // LB_GETTEXTLEN leaves out the terminator that LB_GETTEXT writes, hence one character more.
    std::wstring name(
        static_cast<size_t>(SendMessageW(FileListBox1, LB_GETTEXTLEN, index, 0)) + 1,
        L'\0');
    SendMessageW(FileListBox1, LB_GETTEXT, index,
                 reinterpret_cast<LPARAM>(name.data()));
    // Joined as they stand, so source_folder has to end in its separator: "C:\Build\" and "a.txt"
    // give "C:\Build\a.txt".
    picked = selection_.source_folder + text::FromWide(name.c_str());
  }
  selection_.skip_name = SkipNameFromPick(picked, selection_.source_folder);
}

void TForm1::BitBtn1Click() {
  if (RunUnderWay()) return;  // one run at a time
  // The control states and texts are read here, on the GUI thread; the worker gets a copy of them
  // and has no need to touch a window. The first argument is true when a source is accepted.
  const PublishInput input = MakePublishInput(
      !IsWindowEnabled(Button1), selection_, win32ui::WindowText(le_ftp_server),
      win32ui::WindowText(le_ftp_user), win32ui::WindowText(le_ftp_pass), config_);

  // Disabled before the run starts and enabled again in RunEnded, whatever the end.
  EnableWindow(BitBtn1, FALSE);
  // When run_ throws, result_ keeps its earlier value; RunEnded therefore returns on a failure
  // before it looks at it.
  StartRun([this, input](RunView& view) { result_ = run_(input, view); });
}

void TForm1::RunEnded(const std::optional<std::string>& failure) {
  EnableWindow(BitBtn1, TRUE);
  // After a failure the source stays accepted (Button1 disabled); the
  // window stays usable.
  if (failure) return;
  switch (result_.outcome) {
    // Button1 stays as it was, so a source accepted before the run is still accepted.
    case PublishOutcome::kRefused:
      break;
    case PublishOutcome::kConnectFailed:
      // The source must be chosen again before the next run, though the list keeps its names.
      EnableWindow(Button1, TRUE);
      break;
    case PublishOutcome::kCompleted:
      EnableWindow(Button1, TRUE);
      // The published folder's names go, as no source is accepted any more.
      SendMessageW(FileListBox1, LB_RESETCONTENT, 0, 0);
      break;
  }
}

LRESULT TForm1::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      if (id == kButton1 && code == BN_CLICKED) {
        Button1Click();
      } else if (id == kBitBtn1 && code == BN_CLICKED) {
        // Enter anywhere presses the default button; it may be disabled.
        if (IsWindowEnabled(BitBtn1)) BitBtn1Click();
      } else if (id == kFileListBox1 && code == LBN_SELCHANGE) {
        FileListBox1Click();
      }
      // Ends here for every command, known or not, so RunForm::Handle gets no WM_COMMAND from this
      // form.
      return 0;
    }
    // IsDialogMessageW asks this to learn which button Enter presses. The form is no dialog and
    // BitBtn1's owner-draw style leaves no room for the default-button style, so the form has to
    // answer itself.
    case DM_GETDEFID:
      return MAKELRESULT(kBitBtn1, DC_HASDEFID);
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (item->CtlID == kBitBtn1) {
        DrawBitBtn(*item, ok_glyph_);
        // TRUE tells Windows the item is drawn; any other control's request goes on to
        // RunForm::Handle.
        return TRUE;
      }
      break;
    }
  }
  return RunForm::Handle(message, wparam, lparam);
}

}  // namespace tide::publisher
