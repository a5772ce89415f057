// POSIX-only parts of the OS services, open to tests.
#ifndef TIDE_COMMON_PLATFORM_OS_POSIX_H_
#define TIDE_COMMON_PLATFORM_OS_POSIX_H_

#include <string>
#include <string_view>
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

// The processors a cgroup CPU quota allows, rounded up; 0 when the text
// sets none or cannot be read as one. `cpu_max` is cgroup v2's cpu.max
// ("QUOTA PERIOD", or "max PERIOD" for none); the v1 form is the two files
// cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
unsigned QuotaProcessors(std::string_view cpu_max);
unsigned QuotaProcessors(std::string_view cfs_quota, std::string_view cfs_period);

// The tightest quota of the cgroups this process is in, read below `root`
// (a file system root, "/" but in tests): `cgroup` is the text of
// /proc/self/cgroup, `mountinfo` that of /proc/self/mountinfo. Each cgroup
// is looked at with its parents up to its mount, since a parent's quota
// binds its children too. 0 when there is none.
unsigned CgroupQuotaProcessors(std::string_view cgroup, std::string_view mountinfo,
                               const std::string& root);

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_OS_POSIX_H_
