#include "qtui/publisher_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QFontInfo>
#include <QFontMetrics>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "common/base/errors.h"
#include "qtui/application.h"
#include "qtui/test_helpers.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::publisher {
namespace {

namespace fs = std::filesystem;
using tide::test::Gate;
using tide::test::MessageBoxCatcher;
using tide::test::WaitFor;

void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The list keeps the file system's order; the tests look at what it holds.
QStringList Entries(const QListWidget* list) {
  QStringList names;
  for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
  names.sort();
  return names;
}

// A source folder "Prog" under a fresh temporary folder, and a window whose
// open dialog answers with `answer_` (empty: cancelled) and whose run is the
// one the test sets (the real publish run when none).
class PublisherWindowTest : public ::testing::Test {
 protected:
  PublisherWindowTest() {
    root_ = dir_.path();
    prog_ = root_ / "Prog";
    Touch(prog_ / "prog.exe");
    Touch(prog_ / "setup.ini");
    Touch(prog_ / ".hidden");
    Touch(prog_ / "sub" / "inner.dll");
  }

  TForm1::Seams SeamsWith(TForm1::PublishRun run) {
    return {std::move(run), [this] { return answer_; }};
  }

  // Clicks Button1 with the dialog answering `path`.
  void Choose(TForm1& form, const fs::path& path) {
    answer_ = QString::fromStdString(path.string());
    QTest::mouseClick(form.Button1, Qt::LeftButton);
  }

  void Pick(TForm1& form, const QString& name) {
    const auto items = form.FileListBox1->findItems(name, Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1);
    QRect where = form.FileListBox1->visualItemRect(items[0]);
    QTest::mouseClick(form.FileListBox1->viewport(), Qt::LeftButton, {},
                      where.center());
  }

  tide::test::ScopedTempDir dir_;
  fs::path root_;
  fs::path prog_;
  QString answer_;
};

TEST_F(PublisherWindowTest, LooksAsDesigned) {
  TForm1 form;
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("程式更新上傳"));
  EXPECT_TRUE(form.font().bold());
  EXPECT_EQ(QFontInfo(form.font()).pixelSize(), 13);
  struct Part { QWidget* widget; const char* name; QRect where; };
  const Part parts[] = {
      {form.Button1, "Button1", {14, 8, 266, 41}},
      {form.FileListBox1, "FileListBox1", {12, 72, 265, 113}},
      {form.le_ftp_server, "le_ftp_server", {296, 24, 140, 21}},
      {form.le_ftp_user, "le_ftp_user", {296, 72, 140, 21}},
      {form.le_ftp_pass, "le_ftp_pass", {296, 120, 140, 21}},
      {form.BitBtn1, "BitBtn1", {295, 152, 146, 41}},
      {form.Memo1, "Memo1", {8, 200, 441, 217}},
      {form.CoolGauge1, "CoolGauge1", {8, 424, 441, 25}},
  };
  for (const Part& p : parts) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.widget->objectName(), p.name);
    EXPECT_EQ(p.widget->geometry(), p.where);
    EXPECT_TRUE(form.rect().contains(p.widget->geometry()));
  }
  EXPECT_EQ(form.Label1->geometry(), QRect(11, 56, 99, 13));
  // The designed 13 px line: the label's text stays clear of the list.
  EXPECT_LE(QFontMetrics(form.Label1->font()).height(), 13);
  EXPECT_EQ(form.Label1->text(), QString::fromUtf8("2. 選擇忽略檔案"));
  EXPECT_EQ(form.Button1->text(), QString::fromUtf8("1. 選擇主執行檔"));
  EXPECT_EQ(form.BitBtn1->text(), QString::fromUtf8("6. 開始上傳"));
  EXPECT_TRUE(form.BitBtn1->isDefault());
  EXPECT_FALSE(form.BitBtn1->icon().isNull());

  // Each edit box's label sits above it, 3 pixels apart.
  struct Labelled { QLineEdit* edit; const char* label; int max_length; };
  const Labelled edits[] = {
      {form.le_ftp_server, "3. FTP 主機 IP 位置", 32767},
      {form.le_ftp_user, "4. 用戶帳號", 16},
      {form.le_ftp_pass, "5. 用戶密碼", 16},
  };
  for (const Labelled& e : edits) {
    SCOPED_TRACE(e.label);
    auto* label = form.findChild<QLabel*>(e.edit->objectName() + "_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromUtf8(e.label));
    EXPECT_EQ(label->x(), e.edit->x());
    EXPECT_EQ(label->geometry().bottom() + 1 + 3, e.edit->y());
    EXPECT_EQ(e.edit->maxLength(), e.max_length);
    EXPECT_TRUE(e.edit->text().isEmpty());
  }
  EXPECT_EQ(form.le_ftp_pass->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(form.Memo1->isReadOnly());
  EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(form.CoolGauge1->ForeColor2(), QColor(0, 255, 255));
  EXPECT_EQ(form.FileListBox1->count(), 0);
  EXPECT_TRUE(form.Button1->isEnabled());

  EXPECT_EQ(form.OpenDialog1->windowTitle(), QString::fromUtf8("選擇主執行檔"));
  EXPECT_EQ(form.OpenDialog1->fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(form.OpenDialog1->nameFilters(),
            QStringList({"Executable files (*)", "All files (*)"}));

  // Keyboard order.
  const QWidget* order[] = {form.Button1,     form.Memo1,
                            form.le_ftp_server, form.le_ftp_user,
                            form.le_ftp_pass, form.BitBtn1,
                            form.FileListBox1};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    SCOPED_TRACE(order[i]->objectName().toStdString());
    const QWidget* next = order[i]->nextInFocusChain();
    while (next != nullptr && !(next->focusPolicy() & Qt::TabFocus)) {
      next = next->nextInFocusChain();
    }
    EXPECT_EQ(next, order[i + 1]);
  }
}

TEST_F(PublisherWindowTest, ChoosingTheMainExecutableAcceptsTheSource) {
  TForm1 form(SeamsWith({}));
  Choose(form, prog_ / "prog.exe");
  EXPECT_FALSE(form.Button1->isEnabled());
  EXPECT_EQ(form.selection().source_folder, (prog_ / "").string());
  EXPECT_EQ(form.selection().main_executable_name, "prog.exe");
  EXPECT_EQ(form.selection().audit_list_name, "PROG.MD5");
  // Files directly in the folder; no hidden file, no sub-folder.
  EXPECT_EQ(Entries(form.FileListBox1), QStringList({"prog.exe", "setup.ini"}));
  EXPECT_EQ(form.FileListBox1->visualItemRect(form.FileListBox1->item(0)).height(),
            13);
  EXPECT_TRUE(form.selection().skip_name.empty());
}

// A Linux program has no ".exe": the open dialog lists the folders and the
// files the user may run, and every file once "All files" is chosen.
TEST_F(PublisherWindowTest, OpenDialogListsExecutablesFirstThenAllFiles) {
  Touch(prog_ / "prog");
  fs::permissions(prog_ / "prog", fs::perms(0755));
  TForm1 form;
  QFileDialog* dialog = form.OpenDialog1;
  dialog->setDirectory(QString::fromStdString(prog_.string()));
  dialog->open();
  auto* view = dialog->findChild<QListView*>("listView");
  auto* kinds = dialog->findChild<QComboBox*>("fileTypeCombo");
  ASSERT_NE(view, nullptr);
  ASSERT_NE(kinds, nullptr);
  const auto shown = [&] {
    QStringList names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(root); ++row) {
      names << view->model()->index(row, 0, root).data().toString();
    }
    names.sort();
    return names;
  };
  const QStringList executables = {"prog", "sub"};
  EXPECT_TRUE(WaitFor([&] { return shown() == executables; })) << shown().join(",").toStdString();

  // The operator picks the second kind in the dialog's list of kinds.
  QTest::keyClick(kinds, Qt::Key_Down);
  EXPECT_EQ(dialog->selectedNameFilter(), "All files (*)");
  const QStringList all = {"prog", "prog.exe", "setup.ini", "sub"};
  EXPECT_TRUE(WaitFor([&] { return shown() == all; })) << shown().join(",").toStdString();
  dialog->reject();
}

// The real open dialog: each time it opens with an empty name box, so a
// second choice is not the first one's name typed again.
TEST_F(PublisherWindowTest, OpenDialogOpensWithAnEmptyNameBox) {
  TForm1 form;
  QStringList seen;  // the name box's text each time the dialog showed
  QTimer answer;
  bool seen_this_showing = false;
  QObject::connect(form.OpenDialog1, &QDialog::finished,
                   [&] { seen_this_showing = false; });
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (!form.OpenDialog1->isVisible()) return;
    auto* name_box = form.OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name_box, nullptr);
    if (!seen_this_showing) {
      seen_this_showing = true;
      seen << name_box->text();
    }
    // The operator types the main executable's full path and presses Enter
    // (again, if the dialog was still busy and did not take it).
    name_box->setText(QString::fromStdString((prog_ / "prog.exe").string()));
    QTest::keyClick(name_box, Qt::Key_Return);
  });
  answer.start(20);
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  EXPECT_FALSE(form.Button1->isEnabled());
  form.Button1->setEnabled(true);  // as after a completed run
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  EXPECT_EQ(seen, QStringList({"", ""}));
  EXPECT_EQ(form.selection().main_executable_path,
            (prog_ / "prog.exe").string());
  EXPECT_FALSE(form.Button1->isEnabled());
}

// A cancelled dialog, a name that is no file, a file in a folder directly
// under "/": a message captioned with the application's default title, and
// no source.
TEST_F(PublisherWindowTest, RefusedChoicesShowTheirMessage) {
  char pattern[] = "/tmp/tide_root_file_XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case { std::string answer; const char* message; };
  const Case cases[] = {
      {"", "所選擇的檔案不存在,請重新選擇 !!!"},
      {(prog_ / "missing.exe").string(), "所選擇的檔案不存在,請重新選擇 !!!"},
      {(prog_ / "sub").string(), "所選擇的檔案不存在,請重新選擇 !!!"},
      {pattern, "至少需有一工作目錄才符合工作模式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    MessageBoxCatcher catcher;
    TForm1 form(SeamsWith({}));
    Choose(form, c.answer);
    ASSERT_EQ(catcher.boxes().size(), 1u);
    EXPECT_EQ(catcher.boxes()[0].text, QString::fromUtf8(c.message));
    EXPECT_EQ(catcher.boxes()[0].title, ApplicationTitle());
    EXPECT_TRUE(form.Button1->isEnabled());
    EXPECT_TRUE(form.selection().source_folder.empty());
    EXPECT_TRUE(form.selection().audit_list_name.empty());
    EXPECT_EQ(form.FileListBox1->count(), 0);
  }
  fs::remove(pattern);
}

// The operator picks a file to skip; the name stays through a completed run
// (which empties the list) and a new choice, and reaches the next run.
TEST_F(PublisherWindowTest, SkipNameIsKeptAcrossRunsAndChoices) {
  std::vector<PublishInput> inputs;
  TForm1 form(SeamsWith([&](const PublishInput& input, RunView&) {
    inputs.push_back(input);
    return PublishResult{PublishOutcome::kCompleted, 0};
  }));
  Choose(form, prog_ / "prog.exe");
  Pick(form, "setup.ini");
  EXPECT_EQ(form.selection().skip_name, "setup.ini");

  form.le_ftp_server->setText("127.0.0.1");
  form.le_ftp_user->setText("u");
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return form.Button1->isEnabled(); }));
  EXPECT_EQ(form.FileListBox1->count(), 0);
  EXPECT_EQ(form.selection().skip_name, "setup.ini");

  Choose(form, prog_ / "sub" / "inner.dll");
  EXPECT_EQ(Entries(form.FileListBox1), QStringList({"inner.dll"}));
  EXPECT_EQ(form.selection().skip_name, "setup.ini");
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return inputs.size() == 2; }));
  EXPECT_EQ(inputs[1].source.skip_name, "setup.ini");
  EXPECT_EQ(inputs[1].source.audit_list_name, "INNER.DLL.MD5");
  EXPECT_TRUE(inputs[1].source_accepted);
}

// Enter in the password box starts the run with the trimmed texts; BitBtn1
// stays disabled while the run is under way and a second Enter starts none.
TEST_F(PublisherWindowTest, EnterStartsOneRunWithTheTrimmedInput) {
  Gate gate;
  std::atomic<int> runs{0};
  PublishInput seen;
  TForm1 form(SeamsWith([&](const PublishInput& input, RunView& view) {
    ++runs;
    seen = input;
    view.Log("連接 FTP 主機 " + input.host);
    gate.Pass();
    return PublishResult{PublishOutcome::kConnectFailed, 0};
  }));
  Choose(form, prog_ / "prog.exe");
  QTest::keyClicks(form.le_ftp_server, "  127.0.0.1\t ");
  QTest::keyClicks(form.le_ftp_user, " tide ");
  QTest::keyClicks(form.le_ftp_pass, " s3cret ");
  EXPECT_EQ(form.le_ftp_pass->displayText(), QString(8, '*'));
  QTest::keyClick(form.le_ftp_pass, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
  EXPECT_FALSE(form.BitBtn1->isEnabled());
  QTest::keyClick(form.le_ftp_user, Qt::Key_Return);
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
  EXPECT_FALSE(form.close());  // held until the run ends

  gate.Release();
  ASSERT_TRUE(WaitFor([&] { return form.BitBtn1->isEnabled(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_EQ(seen.user, "tide");
  EXPECT_EQ(seen.password, "s3cret");
  EXPECT_TRUE(seen.source_accepted);
  EXPECT_EQ(seen.source.audit_list_name, "PROG.MD5");
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("連接 FTP 主機 127.0.0.1"));
  // The close asked for during the run happens once it has ended.
  EXPECT_TRUE(WaitFor([&] { return !form.isVisible(); }));
}

// Enter starts a run from every control but Button1, which Enter presses
// itself when it has the focus.
TEST_F(PublisherWindowTest, EnterPressesTheDefaultButton) {
  std::atomic<int> runs{0};
  TForm1 form(SeamsWith([&](const PublishInput&, RunView&) {
    ++runs;
    return PublishResult{};
  }));
  Choose(form, prog_ / "prog.exe");
  QWidget* targets[] = {form.le_ftp_server, form.le_ftp_user, form.le_ftp_pass,
                        form.FileListBox1, form.Memo1, form.BitBtn1};
  int want = 0;
  for (QWidget* target : targets) {
    SCOPED_TRACE(target->objectName().toStdString());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      QTest::keyClick(target, key);
      ++want;
      ASSERT_TRUE(WaitFor([&] { return runs == want && !form.RunUnderWay(); }));
    }
  }
  // Button1 takes its own Enter: with a source accepted it is disabled, so
  // enable it to see where the key goes (the dialog is cancelled).
  MessageBoxCatcher catcher;
  form.Button1->setEnabled(true);
  answer_.clear();
  QTest::keyClick(form.Button1, Qt::Key_Return);
  EXPECT_EQ(catcher.boxes().size(), 1u);
  QTest::qWait(50);
  EXPECT_EQ(runs, want);
}

// What each end of a run does to Button1 and the file list.
TEST_F(PublisherWindowTest, RunOutcomeSetsTheSourceState) {
  enum class End { kRefused, kConnectFailed, kCompleted, kThrows };
  struct Case { End end; bool button1_enabled; int entries; };
  const Case cases[] = {
      {End::kRefused, false, 2},
      {End::kConnectFailed, true, 2},
      {End::kCompleted, true, 0},
      {End::kThrows, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    MessageBoxCatcher catcher;
    TForm1 form(SeamsWith([&](const PublishInput&, RunView&) -> PublishResult {
      switch (c.end) {
        case End::kRefused: return {PublishOutcome::kRefused, 0};
        case End::kConnectFailed: return {PublishOutcome::kConnectFailed, 0};
        case End::kCompleted: return {PublishOutcome::kCompleted, 0};
        case End::kThrows: break;
      }
      throw FtpError("550 No such file or directory.", 550);
    }));
    Choose(form, prog_ / "prog.exe");
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !form.RunUnderWay(); }));
    EXPECT_TRUE(form.BitBtn1->isEnabled());
    EXPECT_EQ(form.Button1->isEnabled(), c.button1_enabled);
    EXPECT_EQ(form.FileListBox1->count(), c.entries);
    if (c.end == End::kThrows) {
      ASSERT_EQ(catcher.boxes().size(), 1u);
      EXPECT_EQ(catcher.boxes()[0].text, "550 No such file or directory.");
      EXPECT_EQ(catcher.boxes()[0].title,
                ApplicationTitle());
    } else {
      EXPECT_TRUE(catcher.boxes().empty());
    }
  }
}

// The real publish run refuses to start without a source, or without host
// and user, and logs its requests.
TEST_F(PublisherWindowTest, RealRunLogsTheRequestLines) {
  TForm1 form(SeamsWith({}));
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !form.RunUnderWay(); }));
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("請按選擇主執行檔按鈕進行選取 ..."));

  Choose(form, prog_ / "prog.exe");
  form.le_ftp_server->setText("   ");
  form.le_ftp_pass->setText("secret");
  QTest::keyClick(form.le_ftp_server, Qt::Key_Enter);
  ASSERT_TRUE(WaitFor([&] { return form.Memo1->blockCount() == 3; }));
  ASSERT_TRUE(WaitFor([&] { return !form.RunUnderWay(); }));
  EXPECT_EQ(form.Memo1->toPlainText(),
            QString::fromUtf8("請按選擇主執行檔按鈕進行選取 ...\n"
                              "請輸入 FTP 主機 IP ...\n"
                              "請輸入 FTP 主機用戶帳號 ..."));
  EXPECT_FALSE(form.Button1->isEnabled());  // nothing changed

  form.le_ftp_server->setText("127.0.0.1");
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return form.Memo1->blockCount() == 4; }));
  EXPECT_TRUE(form.Memo1->toPlainText().endsWith(
      QString::fromUtf8("\n請輸入 FTP 主機用戶帳號 ...")));
  ASSERT_TRUE(WaitFor([&] { return !form.RunUnderWay(); }));
}

}  // namespace
}  // namespace tide::publisher
