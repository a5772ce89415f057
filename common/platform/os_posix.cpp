// POSIX (Linux) implementation of the OS services.
#include "common/platform/os.h"
#include "common/platform/os_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/base/errors.h"

namespace tide::os {

namespace {

// The target of the link `name` in folder `dir`, or empty when it cannot be read.
std::string ReadLinkAt(int dir, const char* name) {
  std::string target(4096, '\0');
  const ssize_t n = readlinkat(dir, name, target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

// Reads the whole entry `name` of a /proc folder with plain read(2): a
// process that ends between open and read makes read fail (ESRCH), which
// must stay an answer, not an exception. False on any error.
bool ReadProcEntry(int dir, const char* name, std::string& content) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Where `program` lies on PATH, found before fork: the child may only make
// async-signal-safe calls.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t end = rest.find(':');
    std::string dir(rest.substr(0, end));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string ExecutablePath() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw IoError("Cannot find the running executable: " + ec.message());
  return path.string();
}

void SleepMs(int milliseconds) {
  if (milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

std::vector<ProcessInfo> ListProcesses() { return ListProcessesIn("/proc"); }

std::vector<ProcessInfo> ListProcessesIn(const std::string& proc_root) {
  std::vector<ProcessInfo> processes;
  DIR* proc = opendir(proc_root.c_str());
  if (proc == nullptr) return processes;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    // Every entry is read through the folder's descriptor: should the id
    // be reused meanwhile, the reads fail instead of mixing two processes.
    const int dir = openat(dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    ProcessInfo info;
    info.pid = pid;
    std::string cmdline;
    const bool readable = ReadProcEntry(dir, "comm", info.comm) &&
                          ReadProcEntry(dir, "cmdline", cmdline);
    // Empty for kernel threads, and for processes not ours to trace.
    std::string exe = ReadLinkAt(dir, "exe");
    close(dir);
    if (!readable) continue;  // ended while we looked, or hidden from us
    // A program whose file was replaced while it ran still counts under its name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    info.exe_name = BaseName(exe);
    if (!info.comm.empty() && info.comm.back() == '\n') info.comm.pop_back();
    for (size_t start = 0; start < cmdline.size();) {
      size_t stop = cmdline.find('\0', start);
      if (stop == std::string::npos) stop = cmdline.size();
      info.argv.push_back(cmdline.substr(start, stop - start));
      start = stop + 1;
    }
    processes.push_back(std::move(info));
  }
  closedir(proc);
  return processes;
}

long CurrentProcessId() {
  return static_cast<long>(getpid());
}

bool EndProcess(long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

void StartDetached(const std::string& path) {
  // Everything the child needs is prepared here: after fork in a threaded
  // program only async-signal-safe calls are allowed.
  std::string program = path;
  std::string argument;
  if (!IsExecutableFile(path)) {
    program = FindOnPath("xdg-open");
    if (program.empty()) return;
    argument = path;
  }
  char* argv[3] = {program.data(), argument.empty() ? nullptr : argument.data(),
                   nullptr};

  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setsid();
    // The grandchild is adopted by init, so nobody has to reap it.
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(0);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // Leave none of the updater's sockets or pipes open in the program.
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execv(program.c_str(), argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

void WriteStandard(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}


}  // namespace tide::os
