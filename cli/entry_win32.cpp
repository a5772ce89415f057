// The entry of tide on Windows: the command line arrives as UTF-16, whatever
// the code page; inside, UTF-8. Console events ask the run to stop.
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/base/interruption.h"
#include "common/base/text.h"

namespace {

// Ctrl-C asks the run to stop as SIGINT does on POSIX, Ctrl-Break and a
// closed console as SIGTERM: the run cleans up and tide exits with 128 + N.
// A second Ctrl-C or Ctrl-Break ends the process at once. After a close
// event the system ends the process once this returns, so it waits (the
// run's exit ends it sooner) within the few seconds the system grants.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const bool close = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                     event == CTRL_SHUTDOWN_EVENT;
  const int signal_number = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  if (!close && tide::InterruptionSignal() != 0) return FALSE;
  tide::RequestInterruption(signal_number);
  if (close) Sleep(4500);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // Bytes go out as written: the AuditList's CR LF must not become CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tide::text::FromWide(argv[i]));
  return tide::cli::Main(std::move(args));
}
