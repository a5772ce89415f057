// Ends running programs by executable file name, so that the update run can
// replace their files. Keeps no state; callable from any thread.
#ifndef TIDE_UPDATER_PROCESS_TERMINATOR_H_
#define TIDE_UPDATER_PROCESS_TERMINATOR_H_

#include <string>
#include <string_view>

#include "common/platform/os.h"

namespace tide::updater {

// Ends at once (no request to close, no wait) every process whose executable
// file name equals the file name of `name` (the text after its last "/" or
// "\"), ignoring the case of A-Z only, wherever the executable lies. A script
// started through its "#!" line counts under the script's file name. The
// calling process is never ended; processes that may not be ended are passed
// over. Reports nothing. An empty name does nothing.
void KillProgram(const std::string& name);

// The rule KillProgram applies to one process. `wanted` is a bare file name.
bool RunsProgram(const os::ProcessInfo& process, std::string_view wanted);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_PROCESS_TERMINATOR_H_
