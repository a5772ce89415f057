// TIDE_PUSH's Win32 window driven as a user would: mouse clicks, typed text,
// Tab and Enter reach the controls as the messages a real user's input
// produces (win32ui/test_helpers.h), and the tests look at what the user sees
// (texts, places, enabled states, the gauge, message boxes). Runs under wine
// on an X display.
#include "win32ui/publisher_window.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "win32ui/controls.h"
#include "win32ui/cool_gauge.h"
#include "win32ui/test_helpers.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::Click;
using test::ExpectPlace;
using test::FontHeight;
using test::Gate;
using test::Key;
using test::MessageBoxCatcher;
using test::Place;
using test::Pump;
using test::PumpUntil;
using test::Type;
using win32ui::WindowText;

std::vector<std::string> ListEntries(HWND list) {
  std::vector<std::string> names;
  const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    std::wstring name(
        static_cast<size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
    SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(name.data()));
    names.push_back(text::FromWide(name.c_str()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A source folder "Prog" with a hidden and a system file and a sub-folder,
// under a fresh temporary folder (named in Chinese, as on the users'
// machines).
class PublisherWindowTest : public ::testing::Test {
 protected:
  PublisherWindowTest() {
    root_ = fs::temp_directory_path() /
            text::ToPath("tide_視窗_" + std::to_string(GetCurrentProcessId()) +
                         "_" + std::to_string(counter_++));
    prog_ = root_ / text::ToPath("程式");
    fs::create_directories(prog_ / "sub");
    for (const char* name : {"prog.exe", "設定.ini", "hidden.dat", "system.dat",
                             "sub\\inner.dll"}) {
      std::ofstream(prog_ / text::ToPath(name)) << "x";
    }
    SetFileAttributesW((prog_ / "hidden.dat").c_str(), FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW((prog_ / "system.dat").c_str(), FILE_ATTRIBUTE_SYSTEM);
  }
  ~PublisherWindowTest() override {
    SetFileAttributesW((prog_ / "hidden.dat").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW((prog_ / "system.dat").c_str(), FILE_ATTRIBUTE_NORMAL);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  publisher::TForm1::Seams SeamsWith(publisher::TForm1::PublishRun run) {
    return {std::move(run), [this] { return answer_; }};
  }
  void Choose(publisher::TForm1& form, const std::string& path) {
    answer_ = path;
    Click(form.Button1);
  }
  std::string Prog(const char* name = "") const {
    return text::FromPath(prog_) + "\\" + name;
  }

  static inline int counter_ = 0;
  fs::path root_;
  fs::path prog_;
  std::string answer_;
};

TEST_F(PublisherWindowTest, LooksAsDesigned) {
  publisher::TForm1 form;
  form.Show();
  EXPECT_EQ(WindowText(form.Form1), "程式更新上傳");
  // The taskbar shows the title derived from the executable's name.
  wchar_t exe[MAX_PATH];
  std::wstring name(exe, GetModuleFileNameW(nullptr, exe, MAX_PATH));
  name = name.substr(name.find_last_of(L"\\/") + 1);
  name = name.substr(0, name.rfind(L'.'));
  EXPECT_EQ(test::TaskbarEntries(), std::vector<std::string>{text::FromWide(name)});
  RECT outer;
  GetWindowRect(form.Form1, &outer);
  EXPECT_EQ(outer.left, 153);
  EXPECT_EQ(outer.top, 114);
  EXPECT_EQ(outer.right - outer.left, 470);
  EXPECT_EQ(outer.bottom - outer.top, 490);
  struct Part { HWND window; const char* name; int left, top, width, height; };
  const Part parts[] = {
      {form.Button1, "Button1", 14, 8, 266, 41},
      {form.FileListBox1, "FileListBox1", 12, 72, 265, 113},
      {form.le_ftp_server, "le_ftp_server", 296, 24, 140, 21},
      {form.le_ftp_user, "le_ftp_user", 296, 72, 140, 21},
      {form.le_ftp_pass, "le_ftp_pass", 296, 120, 140, 21},
      {form.BitBtn1, "BitBtn1", 295, 152, 146, 41},
      {form.Memo1, "Memo1", 8, 200, 441, 217},
      {form.CoolGauge1, "CoolGauge1", 8, 424, 441, 25},
  };
  for (const Part& p : parts) {
    SCOPED_TRACE(p.name);
    ExpectPlace(p.window, p.left, p.top, p.width, p.height);
    EXPECT_EQ(FontHeight(p.window), -13);
  }
  EXPECT_EQ(WindowText(form.Button1), "1. 選擇主執行檔");
  EXPECT_EQ(WindowText(form.Label1), "2. 選擇忽略檔案");
  // Labels keep their designed place and height; a wider fallback font
  // widens them rather than cutting their text.
  const RECT label1 = Place(form.Label1);
  EXPECT_EQ(label1.left, 11);
  EXPECT_EQ(label1.top, 56);
  EXPECT_EQ(label1.bottom - label1.top, 13);
  EXPECT_GE(label1.right - label1.left, 99);
  EXPECT_EQ(WindowText(form.BitBtn1), "6. 開始上傳");
  EXPECT_EQ(LOWORD(SendMessageW(form.Form1, DM_GETDEFID, 0, 0)),
            publisher::kBitBtn1);
  EXPECT_EQ(SendMessageW(form.FileListBox1, LB_GETITEMHEIGHT, 0, 0), 13);

  // Each edit box's label sits above it, 3 pixels apart, 13 high.
  struct Labelled { HWND edit; int label_id; const char* label; int width; int limit; };
  const Labelled edits[] = {
      {form.le_ftp_server, publisher::kLeFtpServerLabel, "3. FTP 主機 IP 位置", 120, 0},
      {form.le_ftp_user, publisher::kLeFtpUserLabel, "4. 用戶帳號", 71, 16},
      {form.le_ftp_pass, publisher::kLeFtpPassLabel, "5. 用戶密碼", 71, 16},
  };
  for (const Labelled& e : edits) {
    SCOPED_TRACE(e.label);
    HWND label = GetDlgItem(form.Form1, e.label_id);
    EXPECT_EQ(WindowText(label), e.label);
    const RECT edit = Place(e.edit);
    const RECT place = Place(label);
    EXPECT_EQ(place.left, edit.left);
    EXPECT_EQ(place.top, edit.top - 3 - 13);
    EXPECT_EQ(place.bottom - place.top, 13);
    EXPECT_GE(place.right - place.left, e.width);
    if (e.limit != 0) {
      EXPECT_EQ(SendMessageW(e.edit, EM_GETLIMITTEXT, 0, 0), e.limit);
    }
    EXPECT_EQ(WindowText(e.edit), "");
  }
  EXPECT_EQ(SendMessageW(form.le_ftp_pass, EM_GETPASSWORDCHAR, 0, 0), L'*');
  EXPECT_TRUE(GetWindowLongPtrW(form.Memo1, GWL_STYLE) & ES_READONLY);
  EXPECT_EQ(SendMessageW(form.FileListBox1, LB_GETCOUNT, 0, 0), 0);
  EXPECT_TRUE(IsWindowEnabled(form.Button1));
  EXPECT_EQ(win32ui::GaugeProgress(form.CoolGauge1), 0);
}

// BitBtn1's glyph as the screen shows it: the green tick while enabled; its
// shape greyed while disabled (during a run), never a filled square.
TEST_F(PublisherWindowTest, DisabledBitBtn1ShowsItsGlyphGreyed) {
  publisher::TForm1 form;
  form.Show();
  // The glyph's square, placed as the button draws it: glyph, 4 pixels,
  // caption, centred in the frame.
  RECT frame;
  GetClientRect(form.BitBtn1, &frame);
  InflateRect(&frame, -1, -1);
  HDC dc = GetDC(form.BitBtn1);
  HGDIOBJ old_font =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(form.BitBtn1, WM_GETFONT, 0, 0)));
  const std::wstring caption = text::ToWide(WindowText(form.BitBtn1));
  SIZE text_size;
  GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &text_size);
  SelectObject(dc, old_font);
  const int left = (frame.left + frame.right - (16 + 4 + text_size.cx)) / 2;
  const int top = (frame.top + frame.bottom) / 2 - 8;
  struct Count { int green = 0, face = 0, shadow = 0; };
  const auto count = [&] {
    RedrawWindow(form.BitBtn1, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Pump(100);
    Count c;
    for (int y = top; y < top + 16; ++y) {
      for (int x = left; x < left + 16; ++x) {
        const COLORREF pixel = GetPixel(dc, x, y);
        c.green += pixel == RGB(0, 128, 0);
        c.face += pixel == GetSysColor(COLOR_BTNFACE);
        c.shadow += pixel == GetSysColor(COLOR_BTNSHADOW);
      }
    }
    return c;
  };
  const Count enabled = count();
  EXPECT_GT(enabled.green, 10);
  EnableWindow(form.BitBtn1, FALSE);
  const Count disabled = count();
  EXPECT_EQ(disabled.green, 0);
  EXPECT_GT(disabled.shadow, 10);
  EXPECT_GT(disabled.face, 128);  // the ground stays the button's face
  ReleaseDC(form.BitBtn1, dc);
}

// Tab walks the designed keyboard order, as a user presses it.
TEST_F(PublisherWindowTest, TabFollowsTheKeyboardOrder) {
  publisher::TForm1 form;
  form.Show();
  const HWND order[] = {form.Button1,     form.Memo1,  form.le_ftp_server,
                        form.le_ftp_user, form.le_ftp_pass, form.BitBtn1,
                        form.FileListBox1, form.Button1};
  SetFocus(order[0]);
  for (size_t i = 1; i < std::size(order); ++i) {
    SCOPED_TRACE(i);
    Key(VK_TAB);
    EXPECT_EQ(GetFocus(), order[i]);
  }
}

TEST_F(PublisherWindowTest, ChoosingTheMainExecutableListsItsFolder) {
  publisher::TForm1 form(SeamsWith({}));
  form.Show();
  Choose(form, Prog("prog.exe"));
  EXPECT_FALSE(IsWindowEnabled(form.Button1));
  EXPECT_EQ(form.selection().source_folder, Prog());
  EXPECT_EQ(form.selection().audit_list_name, "PROG.MD5");
  // No sub-folders, no hidden or system files; Chinese names as they are.
  EXPECT_EQ(ListEntries(form.FileListBox1),
            (std::vector<std::string>{"prog.exe", "設定.ini"}));
  // The operator picks the file to leave out.
  const std::wstring skipped = text::ToWide("設定.ini");
  const LRESULT index = SendMessageW(form.FileListBox1, LB_FINDSTRINGEXACT,
                                     static_cast<WPARAM>(-1),
                                     reinterpret_cast<LPARAM>(skipped.c_str()));
  ASSERT_NE(index, LB_ERR);
  const LRESULT item_height = SendMessageW(form.FileListBox1, LB_GETITEMHEIGHT, 0, 0);
  const LPARAM at = MAKELPARAM(10, static_cast<int>(index * item_height + 4));
  PostMessageW(form.FileListBox1, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(form.FileListBox1, WM_LBUTTONUP, 0, at);
  Pump(50);
  EXPECT_EQ(form.selection().skip_name, "設定.ini");
}

// A cancelled dialog, a name that is no file, a folder, a file in a drive's
// root: a message captioned with the program's name, and no source.
TEST_F(PublisherWindowTest, RefusedChoicesShowTheirMessage) {
  const std::string in_root = "C:\\tide_root_" +
                              std::to_string(GetCurrentProcessId()) + ".exe";
  std::ofstream(text::ToPath(in_root)) << "x";
  struct Case { std::string answer; const char* message; };
  const Case cases[] = {
      {"", "所選擇的檔案不存在,請重新選擇 !!!"},
      {Prog("missing.exe"), "所選擇的檔案不存在,請重新選擇 !!!"},
      {Prog("sub"), "所選擇的檔案不存在,請重新選擇 !!!"},
      {in_root, "至少需有一工作目錄才符合工作模式"},
  };
  MessageBoxCatcher catcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const size_t before = catcher.boxes().size();
    publisher::TForm1 form(SeamsWith({}));
    form.Show();
    Choose(form, c.answer);
    ASSERT_TRUE(PumpUntil([&] { return catcher.boxes().size() > before; }));
    EXPECT_EQ(catcher.boxes().size(), before + 1);
    EXPECT_EQ(catcher.boxes().back().text, c.message);
    EXPECT_EQ(catcher.boxes().back().title, "win32ui_test");
    EXPECT_TRUE(IsWindowEnabled(form.Button1));
    EXPECT_TRUE(form.selection().source_folder.empty());
    EXPECT_EQ(SendMessageW(form.FileListBox1, LB_GETCOUNT, 0, 0), 0);
  }
  fs::remove(text::ToPath(in_root));
}

// The operator types the server, user and password and presses Enter in the
// password box: one run with the trimmed input; BitBtn1 is disabled while it
// runs and a second Enter starts nothing; a completed run frees the source.
TEST_F(PublisherWindowTest, EnterStartsOneRunWithTheTrimmedInput) {
  Gate gate;
  std::vector<publisher::PublishInput> inputs;
  publisher::TForm1 form(SeamsWith(
      [&](const publisher::PublishInput& input, RunView& view) {
        inputs.push_back(input);
        view.Log("產生稽核檔中 ...");
        view.SetGauge(100);
        gate.Pass();
        return publisher::PublishResult{publisher::PublishOutcome::kCompleted};
      }));
  form.Show();
  Choose(form, Prog("prog.exe"));
  Type(form.le_ftp_server, "  127.0.0.1:2121 ");
  Type(form.le_ftp_user, "tide");
  Type(form.le_ftp_pass, "密碼 ");
  EXPECT_EQ(WindowText(form.le_ftp_pass), "密碼 ");
  Key(VK_RETURN);
  ASSERT_TRUE(PumpUntil([&] { return gate.Entered(); }));
  EXPECT_FALSE(IsWindowEnabled(form.BitBtn1));
  SetFocus(form.le_ftp_user);
  Key(VK_RETURN);  // the default button is disabled: nothing starts
  gate.Release();
  ASSERT_TRUE(PumpUntil([&] { return !form.RunUnderWay() && IsWindowEnabled(form.BitBtn1); }));
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].host, "127.0.0.1:2121");
  EXPECT_EQ(inputs[0].user, "tide");
  EXPECT_EQ(inputs[0].password, "密碼");
  EXPECT_TRUE(inputs[0].source_accepted);
  EXPECT_EQ(inputs[0].source.source_folder, Prog());
  EXPECT_EQ(WindowText(form.Memo1), "產生稽核檔中 ...");
  EXPECT_EQ(win32ui::GaugeProgress(form.CoolGauge1), 100);
  EXPECT_TRUE(IsWindowEnabled(form.Button1));
  EXPECT_EQ(SendMessageW(form.FileListBox1, LB_GETCOUNT, 0, 0), 0);
}

TEST_F(PublisherWindowTest, UnhandledFailureShowsItsTextAndKeepsTheSource) {
  MessageBoxCatcher catcher;
  publisher::TForm1 form(SeamsWith(
      [](const publisher::PublishInput&, RunView&) -> publisher::PublishResult {
        throw Error("socket: 連線被拒");
      }));
  form.Show();
  Choose(form, Prog("prog.exe"));
  Click(form.BitBtn1);
  ASSERT_TRUE(PumpUntil([&] { return !catcher.boxes().empty(); }));
  EXPECT_EQ(catcher.boxes()[0].text, "socket: 連線被拒");
  EXPECT_EQ(catcher.boxes()[0].title, "win32ui_test");
  ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(form.BitBtn1); }));
  EXPECT_FALSE(IsWindowEnabled(form.Button1));
  EXPECT_TRUE(IsWindow(form.Form1));
}

}  // namespace
}  // namespace tide
