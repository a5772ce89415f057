// The update run: for every program slot, stop the program, list the
// installed folder, fetch the published list, download what changed, start
// the program again. It reports only through a RunView and reaches the OS
// only through an UpdaterEnvironment, so tests run it at full speed and see
// every wait. Runs on one worker thread; the config is read-only meanwhile.
#ifndef TIDE_UPDATER_UPDATE_RUN_H_
#define TIDE_UPDATER_UPDATE_RUN_H_

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/release/config.h"
#include "common/base/run_view.h"

namespace tide::updater {

// The title of the program (taskbar entry, message boxes) and the shorter
// caption of its window.
inline constexpr char kApplicationTitle[] = "Orvalis 程式更新工具";
inline constexpr char kWindowCaption[] = "程式更新工具";

// The run's effects on the machine. Tests substitute a recorder.
class UpdaterEnvironment {
 public:
  virtual ~UpdaterEnvironment() = default;
  virtual void Sleep(int milliseconds) = 0;
  // Ends every process of that executable name (never this process).
  virtual void KillProgram(const std::string& program_name) = 0;
  // Starts the program detached; the outcome is not checked.
  virtual void StartProgram(const std::string& path) = 0;
  // Full path of the updater's own executable (the self-slot test).
  virtual std::string ExecutablePath() = 0;
  // The machine's name, which picks the first of a slot's several servers.
  // By default the name the system gives (os::MachineName).
  virtual std::string MachineName();
};

// The real machine.
UpdaterEnvironment& SystemEnvironment();

struct UpdateOutcome {
  // A guarded step failed (connect, program folder, published list), or the
  // LocalAuditList could not be written: the slot was left, its program not
  // started again.
  int abandoned_slots = 0;
  // Every attempt failed, the remote file is missing, or the path was refused.
  int failed_files = 0;
  int updated_files = 0;  // downloaded, digest checked, installed
  // Bytes received over data connections: lists and failed attempts included.
  int64_t downloaded_bytes = 0;
};

// The index of the server, among a slot's `server_count`, that a machine of
// that name tries first: the same from run to run (letter case aside), and
// spread evenly over the names of a fleet. 0 for a single server.
size_t FirstServerIndex(std::string_view machine_name, size_t server_count);

// Runs every slot of `config`, then logs the closing line and, when
// `final_wait` is set, waits process_ok_wait milliseconds (a negative value
// waits 0). A failure outside the guarded steps is thrown to the caller,
// which shows it; nothing after it is done (list files stay, the stopped
// program is not started). A LocalAuditList that cannot be created or
// written is logged ("無法產生 local_<check file> 稽核列表") and abandons the
// slot like a failed guarded step, before any connection is made. Both list
// files are created fresh: a link at their names is replaced, never written
// through. The self slot, whose program is neither ended nor started, is the
// one whose program file is the updater's own executable (the same file,
// whatever path names it; by text, without letter case, when either file is
// missing).
// A slot whose ftp_server names several servers tries them in turn, from
// FirstServerIndex of the machine's name on, wrapping round: a server where
// connecting, logging in, the program folder, the published list or (for a
// signed slot) the release's signature fails is left, with the lines a
// one-server slot logs for that step, and the next is tried; the slot is
// abandoned only when every server failed. The files are then fetched from
// the server that served the list.
// A slot with a public key fetches and verifies the release's .sig right
// after the published list; a release that does not verify abandons the
// slot like a failed list fetch, before anything else is downloaded.
UpdateOutcome Check_Upgrade(const Config& config, RunView& view,
                            UpdaterEnvironment& env, bool final_wait);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_UPDATE_RUN_H_
