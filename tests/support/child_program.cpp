/*
 * Runs a program to completion or to a time limit and returns its exit status with everything it
 * wrote. Output goes to files in a temporary directory rather than pipes, so the parent need not
 * drain anything while it polls, and the files are read back once the child has been reaped.
 */
#include "tests/support/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

extern char** environ;

namespace tide::test {
namespace {

std::string NameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Our environment with `changes` applied, as execve takes it.
std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& change : changes) {
      // Names are compared, not whole entries: "HOME=/tmp" replaces the inherited HOME, while a
      // bare "HOME" drops it, as the loop below adds only changes that contain '='.
      if (NameOf(change) == NameOf(entry)) replaced = true;
    }
    if (!replaced) result.push_back(entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

}  // namespace

ProgramOutcome RunProgram(const std::vector<std::string>& argv,
                          const ProgramOptions& options) {
  ScopedTempDir capture;
  const std::string out_path = capture.File("out");
  const std::string err_path = capture.File("err");
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings = ChangedEnvironment(options.environment);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not be changed or destroyed before execve.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = argv;
  std::vector<char*> args;
  for (std::string& s : arg_strings) args.push_back(s.data());
  args.push_back(nullptr);

  ProgramOutcome outcome;
  const pid_t pid = fork();
  if (pid < 0) return outcome;
  if (pid == 0) {
    // The new session makes the child leader of a process group whose id is its pid, which
    // kill(-pid) below relies on.
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // No PATH search takes place, so argv[0] has to be a path. On success this does not return; a
    // failure shows up as status 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  int status = 0;
  bool killed = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);  // the session's group: the program and its helpers
      // Reaps the killed child, so no zombie remains.
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (killed) {
    outcome.status = -1;
  } else if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  } else {
    // Reached when a signal the parent did not send on timeout ended the child.
    outcome.status = -3;
  }
  outcome.out = ReadFileBytes(out_path);
  outcome.err = ReadFileBytes(err_path);
  return outcome;
}

}  // namespace tide::test
