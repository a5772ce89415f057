#include "updater/process_terminator.h"

#include <cstddef>

#include "common/base/ascii.h"

namespace tide::updater {

namespace {

// The kernel keeps at most this many bytes of a process's short name.
constexpr size_t kCommLength = 15;

std::string_view BaseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The short name the kernel gives a process: a script started through "#!"
// gets its own file name there, cut to 15 bytes, while its executable is the
// interpreter. A cut name is confirmed from the command line: the script's
// path is the interpreter's argv[1] (or argv[0] when the executable could
// not be read).
bool CommNamesProgram(const os::ProcessInfo& process, std::string_view wanted) {
  const std::string_view comm = process.comm;
  if (comm.empty() || comm.size() > wanted.size() ||
      !EqualsIgnoringAsciiCase(comm, wanted.substr(0, comm.size()))) {
    return false;
  }
  // A short name taken from the executable itself names nothing new.
  if (!process.exe_name.empty() && process.exe_name.size() >= comm.size() &&
      EqualsIgnoringAsciiCase(std::string_view(process.exe_name).substr(0, comm.size()), comm)) {
    return false;
  }
  if (comm.size() < kCommLength) return comm.size() == wanted.size();
  for (size_t i = 0; i < process.argv.size() && i < 2; ++i) {
    if (EqualsIgnoringAsciiCase(BaseName(process.argv[i]), wanted)) return true;
  }
  return false;
}

}  // namespace

bool RunsProgram(const os::ProcessInfo& process, std::string_view wanted) {
  if (wanted.empty()) return false;
  if (EqualsIgnoringAsciiCase(process.exe_name, wanted)) return true;
  return CommNamesProgram(process, wanted);
}

void KillProgram(const std::string& name) {
  const std::string_view wanted = BaseName(name);
  if (wanted.empty()) return;
  const long own_pid = os::CurrentProcessId();
  for (const os::ProcessInfo& process : os::ListProcesses()) {
    // The updater may be listed under the name it updates (the self slot is
    // never passed here, but a copy of it in another folder could be).
    if (process.pid == own_pid) continue;
    if (RunsProgram(process, wanted)) os::EndProcess(process.pid);
  }
}

}  // namespace tide::updater
