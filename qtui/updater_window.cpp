#include "qtui/updater_window.h"

#include <QCloseEvent>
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
    : QWidget(parent),
      Memo1(new QPlainTextEdit(this)),
      CoolGauge1(new CoolGauge(this)),
      run_(run ? std::move(run) : SystemRun()),
      view_(Memo1, CoolGauge1),
      worker_(this) {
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

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  config_ = Read_INI(IniPathBesideExecutable(), IniForm::kUpdater);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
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
  worker_.Start([this] { run_(config_, view_); },
                [this](std::optional<std::string> failure) {
                  RunEnded(failure);
                });
}

void TForm1::RunEnded(const std::optional<std::string>& failure) {
  if (failure) {
    ShowFailure(this, QString::fromStdString(*failure));
    // The window stays open with the log as far as it got, unless a close
    // was asked for during the run.
    if (!close_requested_) return;
  }
  close();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (worker_.Running()) {
    // The run is never cut off: the window closes once it has returned.
    close_requested_ = true;
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace tide::updater
