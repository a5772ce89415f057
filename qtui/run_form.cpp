#include "qtui/run_form.h"

#include <QCloseEvent>
#include <utility>

namespace tide {

RunForm::RunForm(QWidget* parent) : QWidget(parent), worker_(this) {}

RunForm::~RunForm() = default;

void RunForm::SetRunView(QPlainTextEdit* memo, CoolGauge* gauge) {
  view_.emplace(memo, gauge);
}

void RunForm::StartRun(std::function<void(RunView&)> job) {
  worker_.Start([this, job = std::move(job)] { job(*view_); },
                [this](std::optional<std::string> failure) { Ended(failure); });
}

void RunForm::WaitForRun() { worker_.Wait(); }

void RunForm::Ended(const std::optional<std::string>& failure) {
  RunEnded(failure);
  if (close_requested_) close();
}

void RunForm::closeEvent(QCloseEvent* event) {
  if (worker_.Running()) {
    // The run is never cut off: the window closes once it has returned.
    close_requested_ = true;
    event->ignore();
    return;
  }
  // Accepted: no close is left for the run's end to make.
  close_requested_ = false;
  event->accept();
}

}  // namespace tide
