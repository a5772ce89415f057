// tide: the update jobs for scripts and release pipelines. The command
// table; the process entry of each platform (entry_posix.cpp,
// entry_win32.cpp) hands it the arguments as UTF-8.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "common/platform/os.h"

namespace {

// One row per command: tide's usage lists the rows and the dispatch looks
// the command up here, so the two cannot drift apart.
struct Command {
  const char* name;
  // What the command does, in a few words for the list of commands.
  const char* summary;
  // Its help, opening with its usage lines; the list shows those lines.
  const char* usage;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Command kCommands[] = {
    {"audit", "print the AuditList of FOLDER", tide::cli::kAuditUsage, tide::cli::RunAudit},
    {"publish", "publish the program folder of MAIN_EXECUTABLE", tide::cli::kPublishUsage,
     tide::cli::RunPublish},
    {"update", "update every program of TIDE_PULL.INI", tide::cli::kUpdateUsage,
     tide::cli::RunUpdate},
    {"keygen", "make a key pair for signed releases", tide::cli::kKeygenUsage,
     tide::cli::RunKeygen},
    {"verify", "check a signed release by hand", tide::cli::kVerifyUsage, tide::cli::RunVerify},
    {"rollout", "change the share of the fleet a release is for", tide::cli::kRolloutUsage,
     tide::cli::RunRollout},
    {"resign", "sign the release on the server again, new expiry",
     tide::cli::kResignUsage, tide::cli::RunResign},
};

constexpr std::string_view kUsagePrefix = "usage: tide ";
constexpr size_t kIndent = 2;          // of an entry in the list
constexpr size_t kSummaryColumn = 39;  // where the summaries start

// The usage lines that open `usage`, without "usage: tide "; the lines after
// the first keep their alignment under it.
std::vector<std::string_view> SynopsisLines(std::string_view usage) {
  std::vector<std::string_view> lines;
  while (!usage.empty()) {
    const size_t end = usage.find('\n');
    std::string_view line = usage.substr(0, end);
    if (line.empty()) break;
    if (lines.empty()) {
      if (line.starts_with(kUsagePrefix)) line.remove_prefix(kUsagePrefix.size());
    } else {
      const size_t spaces = std::min(line.find_first_not_of(' '), line.size());
      line.remove_prefix(std::min(spaces, kUsagePrefix.size()));
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    usage.remove_prefix(end + 1);
  }
  return lines;
}

// Appends one entry of the list: its lines, the summary at kSummaryColumn
// on the last of them, or on a line of its own when that one is too long.
void AddEntry(const std::vector<std::string_view>& lines, std::string_view summary,
              std::string& out) {
  std::string line;
  for (size_t i = 0; i < lines.size(); ++i) {
    line = std::string(kIndent, ' ') + std::string(lines[i]);
    if (i + 1 < lines.size()) out += line + "\n";
  }
  if (line.size() + 2 > kSummaryColumn) {
    out += line + "\n";
    line.clear();
  }
  line.resize(kSummaryColumn, ' ');
  out += line + std::string(summary) + "\n";
}

std::string Usage() {
  std::string usage = "usage: tide COMMAND [ARGS]\n\ncommands:\n";
  for (const Command& command : kCommands) {
    AddEntry(SynopsisLines(command.usage), command.summary, usage);
  }
  usage += "\n";
  AddEntry({"help COMMAND"}, "the help of COMMAND", usage);
  AddEntry({"-V, --version"}, "the version of tide", usage);
  usage += "\n'tide help COMMAND' or 'tide COMMAND --help' tells more.\n\n";
  usage += TIDE_EXIT_STATUS_HELP;
  return usage;
}

int RunCommand(const std::string& name, const std::vector<std::string>& args) {
  for (const Command& command : kCommands) {
    if (name == command.name) return command.run(args);
  }
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  const std::optional<std::string> near = tide::cli::NearestWord(name, names);
  const std::string hint = near ? " (did you mean '" + *near + "'?)" : "";
  tide::os::PrintStandard(stderr, "tide: unknown command '%s'%s\nSee 'tide help'.\n",
                          name.c_str(), hint.c_str());
  return tide::cli::kExitUsage;
}

int Run(std::vector<std::string> args) {
  if (args.empty()) {
    tide::os::WriteStandard(stderr, Usage().c_str());
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--version" || command == "-V") {
    tide::os::PrintStandard(stdout, "tide %s\n", TIDE_VERSION);
    return 0;
  }
  if (command == "help" && !args.empty()) {
    // "tide help publish" is "tide publish --help".
    if (args.size() > 1) {
      tide::os::WriteStandard(stderr, "tide help: give one COMMAND\nSee 'tide help'.\n");
      return tide::cli::kExitUsage;
    }
    // "help" is a command too; its help is the list of commands.
    if (args.front() == "help") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    return RunCommand(args.front(), {"--help"});
  }
  if (command == "--help" || command == "-h" || command == "help") {
    tide::os::WriteStandard(stdout, Usage().c_str());
    return 0;
  }
  return RunCommand(command, args);
}

}  // namespace

int tide::cli::Main(std::vector<std::string> args) { return Run(std::move(args)); }
