// The disk made to fail for a fault loop: every operation of one kind, or
// of any kind, from the K-th on (os::SetFileFaults), counted from Arm.
#ifndef TIDE_TESTS_SUPPORT_FILE_FAULTS_H_
#define TIDE_TESTS_SUPPORT_FILE_FAULTS_H_

#include <optional>

#include "common/platform/fs.h"

namespace tide::test {

struct FaultKind {
  const char* name;
  std::optional<os::FileOperation> only;  // empty: every kind
};

inline constexpr FaultKind kFaultKinds[] = {{"rename", os::FileOperation::kRename},
                                            {"remove", os::FileOperation::kRemove},
                                            {"create", os::FileOperation::kCreate},
                                            {"sync", os::FileOperation::kSync},
                                            {"any", std::nullopt}};

class FileFaults {
 public:
  explicit FileFaults(const FaultKind& kind) : kind_(kind) {}
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;
  ~FileFaults() { Disarm(); }

  // From now on the operations of the kind are counted from 0, and those
  // from `fail_from` on fail (none when it is negative).
  void Arm(int fail_from) {
    seen_ = 0;
    fail_from_ = fail_from;
    os::SetFileFaults([this](os::FileOperation operation) {
      if (kind_.only && operation != *kind_.only) return false;
      const int index = seen_++;  // counted also when none is to fail
      return fail_from_ >= 0 && index >= fail_from_;
    });
  }
  void Disarm() { os::SetFileFaults({}); }
  // How many operations of the kind were asked for since Arm (while the
  // count goes on: all of them when none failed).
  int seen() const { return seen_; }

 private:
  const FaultKind& kind_;
  int seen_ = 0;
  int fail_from_ = -1;
};

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_FILE_FAULTS_H_
