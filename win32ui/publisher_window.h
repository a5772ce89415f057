// The publisher's Win32 window, the twin of the Qt one: the operator chooses
// the main executable (which fixes the source folder), may pick one file to
// leave out, types the FTP host, user and password, and starts the publish
// run, which runs on a worker thread while the window stays responsive.
// Button1 enabled means that no source is accepted; the publish run reads
// that state.
#ifndef TIDE_WIN32UI_PUBLISHER_WINDOW_H_
#define TIDE_WIN32UI_PUBLISHER_WINDOW_H_

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "common/release/config.h"
#include "common/base/run_view.h"
#include "publisher/publish_run.h"
#include "publisher/source_selection.h"
#include "win32ui/form.h"
#include "win32ui/run_form.h"

namespace tide::publisher {

// Control ids of the window's parts, in keyboard order where they take
// focus.
enum ControlId : int {
  kButton1 = 101,
  kLabel1,
  kFileListBox1,
  kLeFtpServerLabel,
  kLeFtpServer,
  kLeFtpUserLabel,
  kLeFtpUser,
  kLeFtpPassLabel,
  kLeFtpPass,
  kBitBtn1,
  kMemo1,
  kCoolGauge1,
};

class TForm1 final : public win32ui::RunForm {
 public:
  // The publish run, called on a worker thread. Throws what it does not
  // handle.
  using PublishRun = std::function<PublishResult(const PublishInput&, RunView&)>;
  // Asks the operator for the main executable: its full path (UTF-8), or an
  // empty text when the choice was cancelled.
  using ChooseFile = std::function<std::string()>;
  struct Seams {
    PublishRun run;          // empty: the real publish run
    ChooseFile choose_file;  // empty: OpenDialog1 (GetOpenFileNameW)
  };

  explicit TForm1(Seams seams = {});
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Shows the window where it was designed.
  void Show();

  // Form1, the window, comes with RunForm.
  HWND Button1 = nullptr;
  HWND Label1 = nullptr;
  HWND FileListBox1 = nullptr;
  HWND le_ftp_server = nullptr;
  HWND le_ftp_user = nullptr;
  HWND le_ftp_pass = nullptr;
  HWND BitBtn1 = nullptr;
  HWND Memo1 = nullptr;
  HWND CoolGauge1 = nullptr;

  const SourceSelection& selection() const { return selection_; }
  const Config& config() const { return config_; }

  void Button1Click();
  void OpenDialog1CanClose(const std::string& file_name);
  void OpenDialog1Close();
  void FileListBox1Click();
  void BitBtn1Click();
  bool Parse_FilePathName();

  // The window's messages (through win32ui::FormProc); what both forms
  // handle alike goes to RunForm::Handle.
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  // The taskbar entry, titled with the application title; owns Form1.
  win32ui::ApplicationWindow application_;

  HWND LabeledEdit(int label_id, int edit_id, const wchar_t* label,
                   int label_width, int left, int top);
  std::string OpenDialog1();
  void FillFileList();
  void RunEnded(const std::optional<std::string>& failure) override;
  std::string Title() const;

  PublishRun run_;
  ChooseFile choose_file_;
  Config config_;
  SourceSelection selection_;
  PublishResult result_;  // written by the worker, read once it has ended
  HFONT font_ = nullptr;
  HBITMAP ok_glyph_ = nullptr;
};

}  // namespace tide::publisher

#endif  // TIDE_WIN32UI_PUBLISHER_WINDOW_H_
