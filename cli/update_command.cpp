// tide update: the updater's run without a window.
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "common/base/whole_file.h"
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
    "2 on bad usage or a configuration file that cannot be read.\n";

namespace {

int BadUsage(const std::string& message) {
  std::fprintf(stderr, "tide update: %s\n\n%s", message.c_str(), kUpdateUsage);
  return 2;
}

// What makes an existing configuration file useless: one that is there but
// cannot be read (a timer under the wrong account) would otherwise read as
// no programs and a success. Nothing for a missing file.
std::optional<std::string> ConfigurationError(const std::filesystem::path& ini) {
  std::error_code ec;
  if (!std::filesystem::exists(ini, ec)) return std::nullopt;
  errno = 0;
  const FileReadStatus status = ReadFileBytes(ini).status;
  if (status == FileReadStatus::kRead) return std::nullopt;
  const int error = errno;
  std::string message = std::string(status == FileReadStatus::kCannotOpen ? "cannot open"
                                                                          : "cannot read") +
                        " the configuration file " + text::FromPath(ini);
  if (error != 0) message += ": " + std::string(std::strerror(error));
  return message;
}

// Standard error tells what the log does not: that there is nothing to
// update at all, and why a slot of the file was left out.
void TellLeftOut(const std::filesystem::path& ini, const Config& config) {
  for (const std::string& why : config.left_out) {
    std::fprintf(stderr, "tide update: left out: %s\n", why.c_str());
  }
  if (config.slot_count > 0) return;
  std::error_code ec;
  if (!std::filesystem::exists(ini, ec)) {
    std::fprintf(stderr, "tide update: no configuration file %s: nothing to update\n",
                 text::FromPath(ini).c_str());
  } else {
    std::fprintf(stderr, "tide update: no program to update in %s\n",
                 text::FromPath(ini).c_str());
  }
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
        return kExitUsage;
      }
    }
    if (auto error = ConfigurationError(ini)) {
      std::fprintf(stderr, "tide update: %s\n", error->c_str());
      return kExitUsage;
    }
    const Config config = Read_INI(ini, IniForm::kUpdater);
    TellLeftOut(ini, config);
    PrintView view("tide update", os::StandardErrorIsTerminal());
    const updater::UpdateOutcome outcome = updater::Check_Upgrade(
        config, view, updater::SystemEnvironment(), /*final_wait=*/false);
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
