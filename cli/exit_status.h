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

// The table for the helps, as the man page has it.
#define TIDE_EXIT_STATUS_HELP                                                   \
  "exit status:\n"                                                              \
  "  0      every program up to date or updated; the job done\n"               \
  "  1      a program abandoned or a file not updated (the rest went on);\n"   \
  "         a dry run: a program that could not be checked\n"                 \
  "  2      bad usage or configuration; nothing was done\n"                   \
  "  3      stopped by a failure the run could not handle, or its log or\n"   \
  "         report could not be written\n"                                   \
  "  4      another run holds the install folder and --no-wait was given\n"   \
  "  5      a dry run: updates pending\n"                                      \
  "  128+N  interrupted by signal N (130: Ctrl-C, 143: SIGTERM)\n"

}  // namespace tide::cli

#endif  // TIDE_CLI_EXIT_STATUS_H_
