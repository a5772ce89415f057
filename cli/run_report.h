// The report of a run for machines (--report): one JSON document per run,
// in the form docs/run-report.schema.json describes. Non-ASCII characters
// are written as \u escapes, so the document reads the same on every code
// page.
#ifndef TIDE_CLI_RUN_REPORT_H_
#define TIDE_CLI_RUN_REPORT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "publisher/publish_run.h"
#include "updater/update_run.h"

namespace tide::cli {

class CommandView;

// What every report holds: when the run began and ended, how tide exited,
// and the failure that stopped it (empty when none did).
struct RunFrame {
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  int exit_status = 0;
  std::string stopped_by;
  // What kept the run from starting (exit status 2): empty when nothing did.
  std::string usage_error;
};

// tide update's report: one entry per slot handled.
std::string UpdateReport(const RunFrame& frame, bool dry_run,
                         const std::vector<updater::SlotRecord>& slots);

// tide publish's report. `outcome` is "published", "partly-published",
// "refused", "connect-failed" or "stopped".
std::string PublishReport(const RunFrame& frame, const std::string& server,
                          const std::string& outcome, const publisher::PublishRecord& record);

// Writes `document` to the file `destination` (replacing it), or to
// standard output for "-". Throws IoError.
void WriteReport(const std::string& destination, const std::string& document);

// The end of a run that may report: `frame` ends now with `status`, and
// when a report was asked for (`destination`) the one `document` makes of
// the frame is written. A report that cannot be written is told through
// `view` and turns a success (0, or 5 for a dry run's pending updates)
// into 3, as a log file that lost lines does first (CommandView::CheckLog).
// Returns the exit status.
int FinishReport(const std::optional<std::string>& destination, RunFrame& frame, int status,
                 const std::function<std::string(const RunFrame&)>& document,
                 CommandView& view);

// The end of a run refused before it began (exit status 2, `why`): when a
// report was asked for, the one `document` makes of the frame is written,
// so that a reader never takes the last run's for this one's. A report that
// cannot be written is told on standard error as "command: why". Returns
// kExitUsage.
int ReportRefusal(const std::optional<std::string>& destination, RunFrame& frame,
                  const std::string& why,
                  const std::function<std::string(const RunFrame&)>& document,
                  const std::string& command);

}  // namespace tide::cli

#endif  // TIDE_CLI_RUN_REPORT_H_
