// POSIX-only parts of the OS services, open to tests.
#ifndef TIDE_COMMON_PLATFORM_OS_POSIX_H_
#define TIDE_COMMON_PLATFORM_OS_POSIX_H_

#include <string>
#include <vector>

#include "common/platform/os.h"

namespace tide::os {

// ListProcesses over a /proc-like tree at `proc_root`: one folder per
// process id holding `exe` (a link), `comm` and `cmdline`. A process is left
// out when its folder, `comm` or `cmdline` cannot be opened or read, whatever
// the reason (ESRCH, ENOENT, EACCES, ...): it ended while we looked, or is
// not ours to see. An `exe` link that cannot be read leaves `exe_name` empty
// (kernel threads have none; another user's process hides it).
std::vector<ProcessInfo> ListProcessesIn(const std::string& proc_root);

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_OS_POSIX_H_
