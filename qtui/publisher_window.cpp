#include "qtui/publisher_window.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <filesystem>
#include <system_error>

#include "common/platform/fs.h"
#include "qtui/message_box.h"
#include "qtui/window_font.h"

namespace tide::publisher {
namespace {

constexpr char kSeparator =
    static_cast<char>(std::filesystem::path::preferred_separator);

// Client area of the designed 470x490 outer size (4 px borders, 30 px
// caption).
constexpr int kClientWidth = 462;
constexpr int kClientHeight = 456;
constexpr int kItemHeight = 13;  // FileListBox1's rows

bool FileExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// A Linux program has no ".exe" to match: while the first name filter of
// the open dialog is chosen, it lists the folders and only the files the
// user may run.
class ExecutableFilesOnly : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  void SetActive(bool active) {
    active_ = active;
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (!active_ || files == nullptr) return true;
    const QFileInfo info = files->fileInfo(files->index(row, 0, parent));
    return info.isDir() || info.isExecutable();
  }

 private:
  bool active_ = true;
};

const QString kExecutableFilter = QStringLiteral("Executable files (*)");

}  // namespace

TForm1::TForm1(Seams seams, QWidget* parent)
    : RunForm(parent),
      Button1(new QPushButton(this)),
      Label1(new QLabel(this)),
      FileListBox1(new QListWidget(this)),
      le_ftp_server(nullptr),
      le_ftp_user(nullptr),
      le_ftp_pass(nullptr),
      BitBtn1(new QPushButton(this)),
      Memo1(new QPlainTextEdit(this)),
      CoolGauge1(new CoolGauge(this)),
      OpenDialog1(new QFileDialog(this)),
      run_(std::move(seams.run)),
      choose_file_(std::move(seams.choose_file)) {
  SetRunView(Memo1, CoolGauge1);
  if (!run_) {
    run_ = [](const PublishInput& input, RunView& view) {
      return tide::publisher::BitBtn1Click(input, view, SystemEnvironment());
    };
  }
  setWindowTitle(QString::fromUtf8(kWindowCaption));
  setFont(WindowFont(/*bold=*/true));
  setBackgroundRole(QPalette::Button);
  resize(kClientWidth, kClientHeight);
  move(153, 114);

  Button1->setObjectName("Button1");
  Button1->setText(QString::fromUtf8("1. 選擇主執行檔"));
  Button1->setGeometry(14, 8, 266, 41);
  // Enter on the focused button presses it, as on every other push button.
  Button1->setAutoDefault(true);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

  Label1->setObjectName("Label1");
  Label1->setText(QString::fromUtf8("2. 選擇忽略檔案"));
  Label1->setGeometry(11, 56, 99, 13);

  FileListBox1->setObjectName("FileListBox1");
  FileListBox1->setGeometry(12, 72, 265, 113);
  FileListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
  FileListBox1->setUniformItemSizes(true);
  connect(FileListBox1, &QListWidget::itemSelectionChanged, this,
          &TForm1::FileListBox1Click);

  le_ftp_server = LabeledEdit("le_ftp_server", "3. FTP 主機 IP 位置", 296, 24);
  le_ftp_user = LabeledEdit("le_ftp_user", "4. 用戶帳號", 296, 72);
  le_ftp_user->setMaxLength(16);
  le_ftp_pass = LabeledEdit("le_ftp_pass", "5. 用戶密碼", 296, 120);
  le_ftp_pass->setMaxLength(16);
  le_ftp_pass->setEchoMode(QLineEdit::Password);
  le_ftp_pass->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));

  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setText(QString::fromUtf8("6. 開始上傳"));
  BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
  BitBtn1->setGeometry(295, 152, 146, 41);
  BitBtn1->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);

  Memo1->setObjectName("Memo1");
  Memo1->setGeometry(8, 200, 441, 217);
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setFocusPolicy(Qt::StrongFocus);

  CoolGauge1->setObjectName("CoolGauge1");
  CoolGauge1->setGeometry(8, 424, 441, 25);
  CoolGauge1->SetForeColor2(QColor(0, 255, 255));  // aqua

  OpenDialog1->setObjectName("OpenDialog1");
  OpenDialog1->setWindowTitle(QString::fromUtf8("選擇主執行檔"));
  OpenDialog1->setNameFilters({kExecutableFilter, QStringLiteral("All files (*)")});
  OpenDialog1->setDirectory(QDir::homePath());
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  // Qt's own dialog on every desktop, so its name box can be emptied and
  // its list filtered.
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  auto* executables = new ExecutableFilesOnly(OpenDialog1);
  OpenDialog1->setProxyModel(executables);
  connect(OpenDialog1, &QFileDialog::filterSelected, executables,
          [executables](const QString& filter) { executables->SetActive(filter == kExecutableFilter); });

  setTabOrder(Button1, Memo1);
  setTabOrder(Memo1, le_ftp_server);
  setTabOrder(le_ftp_server, le_ftp_user);
  setTabOrder(le_ftp_user, le_ftp_pass);
  setTabOrder(le_ftp_pass, BitBtn1);
  setTabOrder(BitBtn1, FileListBox1);

  config_ = Read_INI(IniPathBesideExecutable(), IniForm::kPublisher);
  FileListBox1->clear();
}

TForm1::~TForm1() { WaitForRun(); }  // the run reads run_, writes result_

QLineEdit* TForm1::LabeledEdit(const char* name, const char* label, int left,
                               int top) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(name);
  edit->setGeometry(left, top, 140, 21);
  auto* caption = new QLabel(QString::fromUtf8(label), this);
  caption->setObjectName(QString::fromUtf8(name) + "_label");
  caption->adjustSize();
  // Above the box, 3 pixels apart.
  caption->move(left, top - 3 - caption->height());
  caption->setBuddy(edit);
  return edit;
}

void TForm1::Button1Click() {
  selection_.main_executable_path.clear();
  selection_.source_folder.clear();
  selection_.main_executable_name.clear();
  selection_.audit_list_name.clear();
  // The skip name is kept.
  QString chosen;
  if (choose_file_) {
    chosen = choose_file_();
  } else {
    // selectFile() ignores an empty name: empty the name box itself, or it
    // offers the previous choice again.
    if (auto* name_box = OpenDialog1->findChild<QLineEdit*>(
            QStringLiteral("fileNameEdit"))) {
      name_box->clear();
    }
    if (OpenDialog1->exec() == QDialog::Accepted &&
        !OpenDialog1->selectedFiles().isEmpty()) {
      chosen = OpenDialog1->selectedFiles().first();
    }
  }
  if (!chosen.isEmpty()) OpenDialog1CanClose(chosen);
  OpenDialog1Close();
}

void TForm1::OpenDialog1CanClose(const QString& file_name) {
  selection_.main_executable_path = file_name.toStdString();
}

void TForm1::OpenDialog1Close() {
  // A cancelled dialog leaves the path empty and lands here too.
  if (!FileExists(selection_.main_executable_path)) {
    ShowMessage(this, QString::fromUtf8(kFileMissingMessage));
    return;
  }
  Button1->setEnabled(!Parse_FilePathName());
}

bool TForm1::Parse_FilePathName() {
  if (!tide::publisher::Parse_FilePathName(selection_, kSeparator)) {
    ShowMessage(this, QString::fromUtf8(kRootFolderMessage));
    return false;
  }
  FillFileList();
  return true;
}

void TForm1::FillFileList() {
  // Filling the list is no pick of the operator's: the skip name stays.
  const QSignalBlocker blocker(FileListBox1);
  FileListBox1->clear();
  for (const std::string& name : os::VisibleFilesIn(selection_.source_folder)) {
    auto* item = new QListWidgetItem(QString::fromStdString(name));
    item->setSizeHint(QSize(0, kItemHeight));
    // The bytes the file system gave, for names that are not UTF-8.
    item->setData(Qt::UserRole, QByteArray::fromStdString(name));
    FileListBox1->addItem(item);
  }
}

void TForm1::FileListBox1Click() {
  std::string picked;
  const QList<QListWidgetItem*> items = FileListBox1->selectedItems();
  if (!items.isEmpty()) {
    picked = selection_.source_folder +
             items.first()->data(Qt::UserRole).toByteArray().toStdString();
  }
  selection_.skip_name = SkipNameFromPick(picked, selection_.source_folder);
}

void TForm1::BitBtn1Click() {
  if (RunUnderWay()) return;  // one run at a time
  const PublishInput input = MakePublishInput(
      !Button1->isEnabled(), selection_, le_ftp_server->text().toStdString(),
      le_ftp_user->text().toStdString(), le_ftp_pass->text().toStdString(),
      config_);

  BitBtn1->setEnabled(false);
  StartRun([this, input](RunView& view) { result_ = run_(input, view); });
}

void TForm1::RunEnded(const std::optional<std::string>& failure) {
  BitBtn1->setEnabled(true);
  if (failure) {
    // The source stays accepted (Button1 disabled); the window stays usable.
    ShowFailure(this, QString::fromStdString(*failure));
  } else {
    switch (result_.outcome) {
      case PublishOutcome::kRefused:
        break;
      case PublishOutcome::kConnectFailed:
        Button1->setEnabled(true);
        break;
      case PublishOutcome::kCompleted: {
        Button1->setEnabled(true);
        const QSignalBlocker blocker(FileListBox1);
        FileListBox1->clear();
        break;
      }
    }
  }
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  // BitBtn1 is the window's default button: Enter that no focused control
  // took presses it.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier) {
    if (BitBtn1->isEnabled()) BitBtn1->click();
    event->accept();
    return;
  }
  RunForm::keyPressEvent(event);
}

}  // namespace tide::publisher
