#include "qtui/updater_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include "qtui/message_box.h"
#include "qtui/window_font.h"
#include "updater/update_run.h"

namespace tide::updater {
namespace {

// Client area of the designed 393x426 outer size (4 px borders, 30 px
// caption): room for the log box at 0,0 and the gauge below it.
constexpr int kClientWidth = 385;
constexpr int kClientHeight = 392;

TForm1::UpdateRun SystemRun() {
  return [](const Config& config, RunView& view) {
    Check_Upgrade(config, view, SystemEnvironment(), /*final_wait=*/true);
  };
}

}  // namespace

TForm1::TForm1(UpdateRun run, QWidget* parent)
    : RunForm(parent),
      Memo1(new QPlainTextEdit(this)),
      CoolGauge1(new CoolGauge(this)),
      run_(run ? std::move(run) : SystemRun()) {
  SetRunView(Memo1, CoolGauge1);
  setWindowTitle(QString::fromUtf8(kWindowCaption));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setFont(WindowFont(/*bold=*/false));
  setBackgroundRole(QPalette::Button);
  resize(kClientWidth, kClientHeight);

  Memo1->setObjectName("Memo1");
  Memo1->setGeometry(0, 0, 385, 353);
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  QPalette memo_palette = Memo1->palette();
  memo_palette.setColor(QPalette::Base, QColor(192, 192, 192));  // silver
  Memo1->setPalette(memo_palette);

  CoolGauge1->setObjectName("CoolGauge1");
  CoolGauge1->setGeometry(8, 360, 369, 28);
  CoolGauge1->SetForeColor2(QColor(0, 255, 255));  // aqua

  FormCreate();
}

TForm1::~TForm1() { WaitForRun(); }  // the run reads run_ and config_

void TForm1::FormCreate() {
  config_ = Read_INI(IniPathBesideExecutable(), IniForm::kUpdater);
}

void TForm1::showEvent(QShowEvent* event) {
  RunForm::showEvent(event);
  if (activated_) return;
  activated_ = true;
  // Centred on the desktop, whatever the designed position.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  // Once the window is on screen, so the run's first lines are seen.
  QTimer::singleShot(0, this, &TForm1::FormActivate);
}

void TForm1::FormActivate() {
  StartRun([this](RunView& view) { run_(config_, view); });
}

void TForm1::RunEnded(const std::optional<std::string>& failure) {
  if (failure) {
    ShowFailure(this, QString::fromStdString(*failure));
    // The window stays open with the log as far as it got, unless a close
    // was asked for during the run (RunForm makes that one).
    return;
  }
  close();
}

}  // namespace tide::updater
