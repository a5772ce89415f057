// tide update: the updater's run without a window.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "cli/print_view.h"
#include "common/release/config.h"
#include "common/platform/os.h"
#include "common/base/run_view.h"
#include "updater/update_run.h"
#include "common/base/text.h"

namespace tide::cli {

const char kUpdateUsage[] =
    "usage: tide update [--ini FILE]\n"
    "\n"
    "Updates every program named in the configuration file, as the TIDE_PULL\n"
    "window does: stops it, compares its folder with the published AuditList,\n"
    "downloads what changed and starts it again. Every log line goes to\n"
    "stdout as it happens; the final wait (process_ok_wait) is not made.\n"
    "Standard error tells why a connection failed and, on a terminal, shows\n"
    "the progress of each download.\n"
    "\n"
    "  --ini FILE   the configuration file (default: TIDE_PULL.INI beside\n"
    "               the tide executable)\n"
    "\n"
    "exit status: 0 when every program was handled and every file updated,\n"
    "1 when a program was abandoned, a file failed or the run stopped,\n"
    "2 on bad usage, 128+N when stopped by signal N (130: Ctrl-C).\n";

namespace {

int BadUsage(const std::string& message) {
  std::fprintf(stderr, "tide update: %s\n\n%s", message.c_str(), kUpdateUsage);
  return 2;
}

}  // namespace

int RunUpdate(const std::vector<std::string>& args) {
  std::optional<std::string> ini_option;
  OptionParser parser;
  parser.Value("--ini", &ini_option);
  std::vector<std::string> operands;
  bool help = false;
  if (auto error = parser.Parse(args, &operands, &help)) return BadUsage(*error);
  if (help) {
    std::fputs(kUpdateUsage, stdout);
    return 0;
  }
  if (!operands.empty()) return BadUsage("unexpected argument '" + operands.front() + "'");
  const bool ini_given = ini_option.has_value();
  std::filesystem::path ini = text::ToPath(ini_option.value_or(""));

  try {
    if (!ini_given) {
      // Like the window: no file beside the program means no programs.
      ini = IniPathBesideExecutable();
    } else {
      // A file named on purpose that is not there is a mistake, not an
      // empty configuration.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(ini, ec)) {
        std::fprintf(stderr, "tide update: no such configuration file: %s\n",
                     text::FromPath(ini).c_str());
        return 2;
      }
    }
    const Config config = Read_INI(ini, IniForm::kUpdater);
    PrintView view("tide update", os::StandardErrorIsTerminal());
    const updater::UpdateOutcome outcome = updater::Check_Upgrade(
        config, view, updater::SystemEnvironment(), /*final_wait=*/false);
    if (outcome.interrupted_by != 0) {
      view.Interrupted(outcome.interrupted_by,
                       outcome.interrupted_program.empty()
                           ? "between programs"
                           : "while updating " + outcome.interrupted_program +
                                 " (no working file left; each file is the old or the new one)");
      return kExitSignalBase + outcome.interrupted_by;
    }
    view.Finish(outcome.updated_files);
    if (outcome.abandoned_slots == 0 && outcome.failed_files == 0) return 0;
    std::fprintf(stderr,
                 "tide update: %d program(s) abandoned, %d file(s) not updated\n",
                 outcome.abandoned_slots, outcome.failed_files);
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tide update: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("tide update: unknown failure\n", stderr);
    return 1;
  }
}

}  // namespace tide::cli
