// The publisher's window: the operator chooses the main executable (which
// fixes the source folder), may pick one file to leave out, types the FTP
// host, user and password, and starts the publish run, which runs on a worker
// thread while the window stays responsive. Button1 enabled means that no
// source is accepted; the publish run reads that state.
#ifndef TIDE_QTUI_PUBLISHER_WINDOW_H_
#define TIDE_QTUI_PUBLISHER_WINDOW_H_

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "common/release/config.h"
#include "common/base/run_view.h"
#include "publisher/publish_run.h"
#include "publisher/source_selection.h"
#include "qtui/cool_gauge.h"
#include "qtui/run_form.h"

namespace tide::publisher {


class TForm1 : public RunForm {
  Q_OBJECT

 public:
  // The publish run, called on a worker thread. Throws what it does not handle.
  using PublishRun = std::function<PublishResult(const PublishInput&, RunView&)>;
  // Asks the operator for the main executable: its full path, or an empty
  // text when the choice was cancelled.
  using ChooseFile = std::function<QString()>;

  struct Seams {
    PublishRun run;           // empty: the real publish run
    ChooseFile choose_file;   // empty: OpenDialog1
  };

  explicit TForm1(Seams seams = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  QPushButton* Button1;
  QLabel* Label1;
  QListWidget* FileListBox1;
  QLineEdit* le_ftp_server;
  QLineEdit* le_ftp_user;
  QLineEdit* le_ftp_pass;
  QPushButton* BitBtn1;
  QPlainTextEdit* Memo1;
  CoolGauge* CoolGauge1;
  QFileDialog* OpenDialog1;

  const SourceSelection& selection() const { return selection_; }
  const Config& config() const { return config_; }

  void Button1Click();
  void OpenDialog1CanClose(const QString& file_name);
  void OpenDialog1Close();
  void FileListBox1Click();
  void BitBtn1Click();
  bool Parse_FilePathName();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void RunEnded(const std::optional<std::string>& failure) override;

 private:
  QLineEdit* LabeledEdit(const char* name, const char* label, int left,
                         int top);
  void FillFileList();

  PublishRun run_;
  ChooseFile choose_file_;
  Config config_;
  SourceSelection selection_;
  PublishResult result_;  // written by the worker, read once it has ended
};

}  // namespace tide::publisher

#endif  // TIDE_QTUI_PUBLISHER_WINDOW_H_
