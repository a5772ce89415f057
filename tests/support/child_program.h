// Runs a real program as a child process, the way a user or a release script
// does, and hands back its exit status and what it printed.
#ifndef TIDE_TESTS_SUPPORT_CHILD_PROGRAM_H_
#define TIDE_TESTS_SUPPORT_CHILD_PROGRAM_H_

#include <chrono>
#include <string>
#include <vector>

namespace tide::test {

struct ProgramOutcome {
  // The exit status (127 when the program could not be executed); -1 when
  // it was killed at the time limit, -2 when no child could be made, -3
  // when a signal ended it.
  int status = -2;
  std::string out;
  std::string err;
};

struct ProgramOptions {
  // Changes to our own environment: "NAME=VALUE" sets, "NAME" removes.
  std::vector<std::string> environment;
  // After this the program and its process group are killed.
  std::chrono::seconds limit{300};
};

// Runs argv[0] (a path) with the arguments argv[1...] in a new session (no
// controlling terminal, so nothing can ask the terminal), stdin from
// /dev/null, stdout and stderr caught. Waits for it to end.
ProgramOutcome RunProgram(const std::vector<std::string>& argv,
                          const ProgramOptions& options = {});

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_CHILD_PROGRAM_H_
