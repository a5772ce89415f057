// The exit statuses of tide, one table for every command, so that scripts
// and timers can tell the cases apart. The man page and the help list them.
#ifndef TIDE_CLI_EXIT_STATUS_H_
#define TIDE_CLI_EXIT_STATUS_H_

namespace tide::cli {

enum ExitStatus : int {
  // Every slot up to date or updated; the job done.
  kExitOk = 0,
  // A slot abandoned at a guarded step or a file not updated (the run went
  // on with the rest); for a dry run, a slot that could not be checked.
  kExitPartly = 1,
  // The command line or the configuration is wrong; nothing was done.
  kExitUsage = 2,
  // The run was stopped by a failure it could not handle.
  kExitStopped = 3,
  // Another run holds the install folder and --no-wait was given.
  kExitLocked = 4,
  // A dry run found updates pending (and nothing failed).
  kExitPending = 5,
  // Interrupted by a signal: 128 + its number, as shells report it
  // (130 for SIGINT, 143 for SIGTERM).
  kExitSignalBase = 128,
  kExitInterrupted = 130,
};

}  // namespace tide::cli

#endif  // TIDE_CLI_EXIT_STATUS_H_
