// POSIX (Linux) implementation of the OS services.
#include "common/platform/os.h"
#include "common/platform/os_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
#include "common/base/whole_file.h"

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

namespace {

// The whitespace-separated fields of `line`.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// A whole decimal number, or nothing.
std::optional<uint64_t> Whole(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

unsigned Processors(std::optional<uint64_t> quota, std::optional<uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return 0;
  const uint64_t count = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<uint64_t>(count, 1u << 20));
}

bool Contains(std::string_view list, std::string_view item) {
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    if (list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

// A mount of a cgroup hierarchy that holds the cpu controller.
struct CpuMount {
  bool v2;
  std::string root;         // the hierarchy's folder the mount shows
  std::string mount_point;
};

std::vector<CpuMount> CpuMounts(std::string_view mountinfo) {
  std::vector<CpuMount> mounts;
  for (const std::string_view line : Lines(mountinfo)) {
    const std::vector<std::string_view> f = Fields(line);
    // ID PARENT DEV ROOT MOUNT_POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    if (type == "cgroup2" || (type == "cgroup" && Contains(dash[3], "cpu"))) {
      mounts.push_back({type == "cgroup2", std::string(f[3]), std::string(f[4])});
    }
  }
  return mounts;
}

// The folder of the cgroup at `path` in a hierarchy whose folder `mount_root`
// is mounted at `top`. A cgroup outside what the mount shows (seen from
// another namespace) is read at the mount's top.
std::filesystem::path CgroupFolder(const std::filesystem::path& top, std::string_view mount_root,
                                   std::string_view path) {
  std::string_view inside = path;
  if (mount_root != "/") {
    inside = path.substr(0, mount_root.size()) == mount_root ? path.substr(mount_root.size())
                                                             : std::string_view();
  }
  if (inside.empty() || inside == "/") return top;
  return (top / std::string(inside.substr(1))).lexically_normal();
}

// The tightest quota of the folder `cgroup` and its parents up to `top`.
unsigned QuotaUpTo(std::filesystem::path cgroup, const std::filesystem::path& top, bool v2) {
  auto read = [](const std::filesystem::path& file) {
    return ReadFileBytes(file, 4096).bytes;
  };
  unsigned tightest = 0;
  for (;;) {
    const unsigned here = v2 ? QuotaProcessors(read(cgroup / "cpu.max"))
                             : QuotaProcessors(read(cgroup / "cpu.cfs_quota_us"),
                                               read(cgroup / "cpu.cfs_period_us"));
    if (here != 0 && (tightest == 0 || here < tightest)) tightest = here;
    if (cgroup == top || !cgroup.has_relative_path()) return tightest;
    cgroup = cgroup.parent_path();
  }
}

}  // namespace

unsigned QuotaProcessors(std::string_view cpu_max) {
  const std::vector<std::string_view> f = Fields(cpu_max.substr(0, cpu_max.find('\n')));
  if (f.size() != 2) return 0;
  return Processors(Whole(f[0]), Whole(f[1]));  // "max" is no number: no quota
}

unsigned QuotaProcessors(std::string_view cfs_quota, std::string_view cfs_period) {
  return Processors(Whole(cfs_quota), Whole(cfs_period));  // -1 is no number either
}

unsigned CgroupQuotaProcessors(std::string_view cgroup, std::string_view mountinfo,
                               const std::string& root) {
  const std::vector<CpuMount> mounts = CpuMounts(mountinfo);
  unsigned tightest = 0;
  for (const std::string_view line : Lines(cgroup)) {
    // ID:CONTROLLERS:PATH; v2's line is "0::PATH".
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    if (!v2 && !Contains(controllers, "cpu")) continue;
    for (const CpuMount& mount : mounts) {
      if (mount.v2 != v2) continue;
      const std::filesystem::path top =
          (std::filesystem::path(root) / mount.mount_point.substr(1)).lexically_normal();
      const unsigned here = QuotaUpTo(CgroupFolder(top, mount.root, path), top, v2);
      if (here != 0 && (tightest == 0 || here < tightest)) tightest = here;
    }
  }
  return tightest;
}

unsigned UsableProcessors() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
  const unsigned quota = CgroupQuotaProcessors(ReadFileBytes("/proc/self/cgroup", 1 << 16).bytes,
                                               ReadFileBytes("/proc/self/mountinfo", 1 << 20).bytes, "/");
  if (quota != 0) count = std::min(count, quota);
  return std::max(1u, count);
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
