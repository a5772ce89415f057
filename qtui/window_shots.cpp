// Pictures of the two windows during real runs, for the documentation
// (scripts/screenshots.sh runs this under Xvfb):
//   window_shots publisher OUT.png MAIN_EXECUTABLE HOST:PORT USER PASSWORD
//     chooses MAIN_EXECUTABLE, publishes it and grabs the window once the
//     run has logged its last line;
//   window_shots updater OUT.png INI
//     runs the update run of INI (with its final wait) and grabs the window
//     while the run waits after its closing line.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "common/release/config.h"
#include "qtui/publisher_window.h"
#include "qtui/application.h"
#include "updater/update_run.h"
#include "qtui/updater_window.h"

namespace {

// Grabs `window` into `out` once `ready` holds, then quits.
void GrabWhen(QWidget* window, std::function<bool()> ready, QString out,
              int* status) {
  auto* timer = new QTimer(window);
  QObject::connect(timer, &QTimer::timeout, [=] {
    if (!ready()) return;
    timer->stop();
    // A moment for the last paint of the log and the gauge.
    QTimer::singleShot(300, window, [=] {
      *status = window->grab().save(out) ? 0 : 1;
      QApplication::quit();
    });
  });
  timer->start(20);
}

bool MemoHas(const QPlainTextEdit* memo, const char* text) {
  return memo->toPlainText().contains(QString::fromUtf8(text));
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "publisher" && argc == 7) {
    const QString exe = QString::fromLocal8Bit(argv[3]);
    tide::publisher::TForm1 form({{}, [exe] { return exe; }});
    form.show();
    form.Button1->click();
    form.le_ftp_server->setText(argv[4]);
    form.le_ftp_user->setText(argv[5]);
    form.le_ftp_pass->setText(argv[6]);
    form.BitBtn1->click();
    GrabWhen(&form, [&] { return MemoHas(form.Memo1, "所有程式上傳完成 !!!"); },
             argv[2], &status);
    QTimer::singleShot(60000, &app, &QApplication::quit);
    app.exec();
    return status;
  }
  if (mode == "updater" && argc == 4) {
    tide::SetUpApplication(tide::updater::kApplicationTitle);
    const tide::Config config =
        tide::Read_INI(argv[3], tide::IniForm::kUpdater);
    tide::updater::TForm1 form([config](const tide::Config&,
                                        tide::RunView& view) {
      tide::updater::Check_Upgrade(config, view,
                                   tide::updater::SystemEnvironment(), true);
    });
    form.show();
    GrabWhen(&form, [&] { return MemoHas(form.Memo1, "所有程式更新完成 !!!"); },
             argv[2], &status);
    QTimer::singleShot(60000, &app, &QApplication::quit);
    app.exec();
    return status;
  }
  std::fprintf(stderr,
               "usage: window_shots publisher OUT.png EXE HOST USER PASSWORD\n"
               "       window_shots updater OUT.png INI\n");
  return 2;
}
