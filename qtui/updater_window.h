// The updater's window: a read-only log box and a progress gauge. Created, it
// reads TIDE_PULL.INI (FormCreate); first shown, it runs the update run on a
// worker thread (FormActivate) and closes when the run has returned. A close
// request during the run waits for the run's end. A failure the run did not
// handle is shown in a message box and the window stays open.
#ifndef TIDE_QTUI_UPDATER_WINDOW_H_
#define TIDE_QTUI_UPDATER_WINDOW_H_

#include <QPlainTextEdit>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "common/release/config.h"
#include "common/base/run_view.h"
#include "qtui/cool_gauge.h"
#include "qtui/run_form.h"
#include "updater/update_run.h"

namespace tide::updater {


class TForm1 : public RunForm {
  Q_OBJECT

 public:
  // The run, called once on a worker thread with the configuration FormCreate
  // read. Throws what it does not handle.
  using UpdateRun = std::function<void(const Config&, RunView&)>;

  // `run` empty: Check_Upgrade with the real machine, waiting process_ok_wait
  // at its end. Tests pass their own.
  explicit TForm1(UpdateRun run = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  QPlainTextEdit* Memo1;
  CoolGauge* CoolGauge1;

  const Config& config() const { return config_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void RunEnded(const std::optional<std::string>& failure) override;

 private:
  void FormCreate();
  void FormActivate();

  UpdateRun run_;
  Config config_;
  bool activated_ = false;
};

}  // namespace tide::updater

#endif  // TIDE_QTUI_UPDATER_WINDOW_H_
