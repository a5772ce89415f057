// Transfer progress: the FTP client reports begin, progress and end of each
// data transfer to an observer; windows turn the counts into a percentage.
#ifndef TIDE_COMMON_BASE_PROGRESS_H_
#define TIDE_COMMON_BASE_PROGRESS_H_

#include <cstdint>

namespace tide {

// count * 100 / size truncated toward zero. Not clamped: the gauge ignores
// values outside 0..100. A size of 0 gives -1 (ignored by the gauge).
int Percentage(int64_t count, int64_t size);

// Called on the thread that runs the transfer.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // After the server accepted the transfer command. `count_max`: 0 for a
  // download, the local file's length for an upload.
  virtual void WorkBegin(int64_t count_max) = 0;
  // After each block (at most 32768 bytes); bytes moved so far in this transfer.
  virtual void Work(int64_t count) = 0;
  // Once the transfer ends, also when it broke off.
  virtual void WorkEnd() = 0;
};

}  // namespace tide

#endif  // TIDE_COMMON_BASE_PROGRESS_H_
