// What a run sees of its window: a log box and a 0..100 gauge. The Qt windows
// give a queued adapter, tests a recorder, the tide command line a printer.
// Calls come from the run's worker thread, in order.
#ifndef TIDE_COMMON_BASE_RUN_VIEW_H_
#define TIDE_COMMON_BASE_RUN_VIEW_H_

#include <cstdint>
#include <string>

namespace tide {

class RunView {
 public:
  virtual ~RunView() = default;
  // Appends `line` as the new last line of the log.
  virtual void Log(const std::string& line) = 0;
  // Passes a value to the gauge, which ignores values outside 0..100.
  virtual void SetGauge(int value) = 0;

  // What the log and the gauge do not show, for a front end that can show
  // more (the tide command line: a progress line on a terminal, reasons on
  // standard error). The windows ignore it; none of it changes the log.
  //
  // Before the first transfer of a batch (the changed files of a sync
  // pass): how many files are to be fetched and how many bytes they hold
  // (-1 when not known). Transfers of other files (the lists) come between.
  virtual void TransferPlan(int files, int64_t bytes) { (void)files, (void)bytes; }
  // Names the file the next data transfer moves, before its command.
  virtual void TransferFile(const std::string& name) { (void)name; }
  // A data transfer's bytes moved so far and its transfer size (0 or less
  // when not known); `ended` on the last call, also when it broke off.
  virtual void TransferProgress(int64_t count, int64_t size, bool ended) {
    (void)count, (void)size, (void)ended;
  }
  // A changed file went in: which way it came ("patch", "copy" or "file")
  // and the bytes that travelled for it (-1 when not known).
  virtual void FileArrived(const std::string& name, const std::string& way, int64_t bytes) {
    (void)name, (void)way, (void)bytes;
  }
  // Why the connection to `host` failed: the server's reply, a socket
  // error, a malformed host. Holds no password.
  virtual void ConnectFailed(const std::string& host, const std::string& reason) {
    (void)host, (void)reason;
  }
  // Why a slot's guarded step failed, where its log line does not say (a
  // published list over the size cap, with the cap).
  virtual void SlotStepFailed(const std::string& reason) { (void)reason; }
  // Why the folder to publish cannot be: a file that cannot be read, a
  // folder that cannot be listed, a name no AuditLine can hold.
  virtual void SourceFailed(const std::string& reason) { (void)reason; }
};

}  // namespace tide

#endif  // TIDE_COMMON_BASE_RUN_VIEW_H_
