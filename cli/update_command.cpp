// tide update: the updater's run without a window.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "cli/run_output.h"
#include "cli/run_report.h"
#include "common/base/errors.h"
#include "common/base/run_view.h"
#include "common/base/whole_file.h"
#include "common/base/text.h"
#include "common/platform/os.h"
#include "common/release/config.h"
#include "updater/update_run.h"

namespace tide::cli {

// Turns command-line options into one update or dry run, then its outcome into printed lines, an
// exit status and an optional JSON report. RunUpdate checks the options, opens the log, makes sure
// the configuration can be read and hands it to Check_Upgrade. The slots vector is shared by all
// later steps: Check_Upgrade gets it through mode.records, the view asks it for the current
// program, and ShowPlan, ShowFailures and the report read it afterwards. Mistakes found before the
// run frame exists return at once without a report, while a run that throws still reaches the
// report code.
const char kUpdateUsage[] =
    "usage: tide update [--ini FILE] [-n] [--report FILE] [--log FILE]\n"
    "                   [-q | -v] [--no-wait]\n"
    "\n"
    "Updates every program named in the configuration file, as the TIDE_PULL\n"
    "window does: stops it, compares its folder with the published AuditList,\n"
    "downloads what changed and starts it again. Every log line goes to\n"
    "stdout as it happens; the final wait (process_ok_wait) is not made.\n"
    "Standard error tells why a connection failed and, on a terminal, shows\n"
    "the progress of each download.\n"
    "\n"
    "  --ini FILE      the configuration file (default: TIDE_PULL.INI beside\n"
    "                  the tide executable)\n"
    "  -n, --dry-run   only look: fetch each published AuditList (and verify\n"
    "                  its signature where a key is set), compare it with the\n"
    "                  installed folder and print what an update would\n"
    "                  download and refuse. No program is stopped or started\n"
    "                  and nothing is written in an install folder.\n"
    "  --report FILE   write a JSON report of the run to FILE (\"-\": standard\n"
    "                  output; the log lines then go to standard error)\n"
    "  --log FILE      append every log line and failure to FILE, each with\n"
    "                  its local time and program\n"
    "  -q, --quiet     print only failures\n"
    "  -v, --verbose   show the FTP dialogue on standard error (the password\n"
    "                  masked) instead of the progress line\n"
    "  --no-wait       when another run is updating a program's folder, give\n"
    "                  up at once (exit status 4) instead of waiting for it\n"
    "\n" TIDE_EXIT_STATUS_HELP;

namespace {

// A negative size means that the size is not known; 0 is a real size and prints as "0 bytes".
std::string SizeText(int64_t size) {
  return size < 0 ? "size unknown" : std::to_string(size) + " bytes";
}

// The installed files the release does not hold, which make the two lists
// differ although nothing is to download.
void ShowLocalOnly(const updater::SlotRecord& slot, CommandView& view) {
  if (slot.local_only_count == 0) return;
  view.Result("  " + std::to_string(slot.local_only_count) +
              " installed file(s) not in the published list:");
  for (const std::string& name : slot.local_only) view.Result("    " + name);
  const int unnamed = slot.local_only_count - static_cast<int>(slot.local_only.size());
  // A long literal stays whole in the binary; a short one the compiler
  // builds from immediates, cut where lintian reads a misspelling ("mor").
  if (unnamed > 0) {
    view.Result("    and " + std::to_string(unnamed) + " more, not named above");
  }
}

// A pending file's line: its size and, when a patch or copy would bring it,
// that way's bytes.
std::string DownloadLine(const updater::FileRecord& file) {
  const std::string way = file.way == "patch"  ? ", as a patch of "
                          : file.way == "copy" ? ", as a compressed copy of "
                                               : "";
  return "  download " + file.name + " (" + SizeText(file.size) +
         (way.empty() ? "" : way + std::to_string(file.bytes) + " bytes") + ")";
}

// Prints a dry run's plan, slot by slot; returns its exit status.
int ShowPlan(const std::vector<updater::SlotRecord>& slots, CommandView& view) {
  int unchecked = 0, pending_slots = 0;
  int64_t files = 0, bytes = 0;
  view.Result("");
  for (const updater::SlotRecord& slot : slots) {
    const std::string name = slot.program + " (" + slot.server + ")";
    switch (slot.outcome) {
      case updater::SlotOutcome::kUpToDate:
        view.Result(name + ": up to date");
        ShowLocalOnly(slot, view);
        break;
      case updater::SlotOutcome::kPending: {
        ++pending_slots;
        int64_t slot_bytes = 0;
        // A file that would come as a patch or copy costs its bytes.
        for (const auto& file : slot.pending) {
          slot_bytes += std::max<int64_t>(0, file.bytes >= 0 ? file.bytes : file.size);
        }
        view.Result(name + ": " + std::to_string(slot.pending.size()) +
                    " file(s) to download, " + std::to_string(slot_bytes) + " bytes" +
                    (slot.verified ? ", release verified" : ""));
        for (const auto& file : slot.pending) view.Result(DownloadLine(file));
        for (const auto& file : slot.refused) view.Result("  refuse " + file.name);
        for (const auto& file : slot.failed) {
          view.Result("  missing on the server " + file.name);
        }
        ShowLocalOnly(slot, view);
        files += static_cast<int64_t>(slot.pending.size());
        bytes += slot_bytes;
        break;
      }
      default:
        ++unchecked;
        view.Failure(name + ": not checked (abandoned at " + slot.abandoned_at + ")");
        break;
    }
  }
  view.Result("dry run: " + std::to_string(pending_slots) + " program(s) to update, " +
              std::to_string(files) + " file(s), " + std::to_string(bytes) +
              " bytes to download");
  if (unchecked > 0) return kExitPartly;
  return pending_slots > 0 ? kExitPending : kExitOk;
}

// The failures of an update, one line each, for an operator who asked for
// nothing else.
void ShowFailures(const std::vector<updater::SlotRecord>& slots, CommandView& view) {
  // Both tests apply to each slot, so an abandoned program that also has failed files gives one
  // line for the abandonment and one for each file.
  for (const updater::SlotRecord& slot : slots) {
    if (slot.outcome == updater::SlotOutcome::kAbandoned) {
      view.Failure(slot.program + ": abandoned at " + slot.abandoned_at + " (" +
                   slot.server + ")");
    }
    for (const auto& file : slot.failed) {
      view.Failure(slot.program + ": not updated: " + file.name);
    }
  }
}

// What makes an existing configuration file useless: one that is there but
// cannot be read (a timer under the wrong account) would otherwise read as
// no programs and a success. Nothing for a missing file.
std::optional<std::string> ConfigurationError(const std::filesystem::path& ini) {
  // The error_code form keeps exists from throwing, which matters because RunUpdate calls this
  // function outside its try block.
  std::error_code ec;
  if (!std::filesystem::exists(ini, ec)) return std::nullopt;
  // Cleared first, because a read that fails without setting errno would otherwise be explained by
  // the leftover error of some earlier call. A value still 0 afterwards leaves the reason out of
  // the message.
  errno = 0;
  // Only the status of this read is used; Read_INI is given the path again later.
  const FileReadStatus status = ReadFileBytes(ini).status;
  if (status == FileReadStatus::kRead) return std::nullopt;
  // Saved before the message is built, since the allocations and the path conversion may change
  // errno.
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
    os::PrintStandard(stderr, "tide update: left out: %s\n", why.c_str());
  }
  // Reasons for left-out slots are printed even when other programs remain; the lines below are
  // for a configuration that leaves none at all.
  if (config.slot_count > 0) return;
  std::error_code ec;
  // Normally only the default path can be missing here, because RunUpdate has already refused a
  // file named with --ini that does not exist.
  if (!std::filesystem::exists(ini, ec)) {
    os::PrintStandard(stderr, "tide update: no configuration file %s: nothing to update\n",
                 text::FromPath(ini).c_str());
  } else {
    os::PrintStandard(stderr, "tide update: no program to update in %s\n",
                 text::FromPath(ini).c_str());
  }
}

struct UpdateOptions {
  std::optional<std::string> ini;
  bool dry_run = false;
  OutputOptions output;
  bool no_wait = false;
  bool help = false;
};

// Returns the message for the user when the command line is malformed.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args,
                                        UpdateOptions& options) {
  OptionParser parser;
  parser.Value("--ini", &options.ini);
  parser.Flag("--dry-run", &options.dry_run, 'n');
  options.output.Declare(parser);
  parser.Flag("--no-wait", &options.no_wait);
  std::vector<std::string> operands;
  if (auto error = parser.Parse(args, &operands, &options.help)) return error;
  if (options.help) return std::nullopt;
  if (!operands.empty()) return "unexpected argument '" + operands.front() + "'";
  return options.output.Check();
}

// The configuration file to read into `ini`: the one --ini names, which
// must be there, else the one beside the executable, which may be missing.
// Returns why it cannot be used.
std::optional<std::string> FindConfiguration(const std::optional<std::string>& given,
                                             std::filesystem::path& ini) {
  if (!given) {
    // Like the window: no file beside the program means no programs.
    ini = IniPathBesideExecutable();
  } else {
    // A file named on purpose that is not there is a mistake, not an
    // empty configuration.
    ini = text::ToPath(*given);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(ini, ec)) {
      return "no such configuration file: " + text::FromPath(ini);
    }
  }
  return ConfigurationError(ini);
}

// Says what the signal stopped, for the screen and the report.
int TellInterrupted(const updater::UpdateOutcome& outcome, RunFrame& frame,
                    CommandView& view) {
  const std::string what =
      outcome.interrupted_program.empty()
          ? "between programs"
          : "while updating " + outcome.interrupted_program +
                " (no working file left; each file is the old or the new one)";
  view.Interrupted(outcome.interrupted_by, what);
  frame.stopped_by = "interrupted " + what;
  return kExitSignalBase + outcome.interrupted_by;
}

// What the run ends with on the screen; returns the exit status.
int ShowOutcome(const updater::UpdateOutcome& outcome, const UpdateOptions& options,
                const std::vector<updater::SlotRecord>& slots, RunFrame& frame,
                CommandView& view) {
  if (outcome.interrupted_by != 0) return TellInterrupted(outcome, frame, view);
  if (outcome.locked_out) return kExitLocked;
  if (options.dry_run) return ShowPlan(slots, view);
  view.Finish(outcome.updated_files);
  if (outcome.abandoned_slots == 0 && outcome.failed_files == 0) return kExitOk;
  if (options.output.choice.quiet) ShowFailures(slots, view);
  view.Failure(std::to_string(outcome.abandoned_slots) + " program(s) abandoned, " +
               std::to_string(outcome.failed_files) + " file(s) not updated");
  return kExitPartly;
}

// Why the run gave up (exit status 4), for standard error whatever the
// choice: the log line that says so is not shown under -q.
void TellLockedOut(const Config& config, const std::vector<updater::SlotRecord>& slots,
                   CommandView& view) {
  if (slots.empty()) return;
  std::string folder;
  for (int s = 0; s < config.slot_count; ++s) {
    if (config.slots[s].program_name == slots.back().program) {
      folder = config.slots[s].install_directory;
    }
  }
  view.Failure(slots.back().program + ": another run is updating " + folder +
               "; given up (--no-wait)");
}

// The update run over the slots of `ini`; a failure it does not handle
// stops it (exit status 3). Returns the exit status.
int UpdateAll(const std::filesystem::path& ini, const UpdateOptions& options,
              std::vector<updater::SlotRecord>& slots, RunFrame& frame, CommandView& view) {
  try {
    const Config config = Read_INI(ini, IniForm::kUpdater);
    TellLeftOut(ini, config);
    updater::UpdateMode mode;
    mode.dry_run = options.dry_run;
    mode.dialogue = &view;
    mode.records = &slots;
    mode.lock_wait = options.no_wait ? updater::LockWait::kGiveUp : updater::LockWait::kWait;
    const updater::UpdateOutcome outcome = updater::Check_Upgrade(
        config, view, updater::SystemEnvironment(), /*final_wait=*/false, mode);
    if (outcome.locked_out) TellLockedOut(config, slots, view);
    return ShowOutcome(outcome, options, slots, frame, view);
  } catch (const std::exception& e) {
    const bool in_slot = !slots.empty() && slots.back().outcome == updater::SlotOutcome::kStopped;
    const std::string why = StoppedWhile(
        in_slot ? "updating " + slots.back().program + " from " + slots.back().server : "", e);
    view.Failure(why);
    frame.stopped_by = why;
  } catch (...) {
    view.Failure("unknown failure");
    frame.stopped_by = "unknown failure";
  }
  return kExitStopped;
}

}  // namespace

int RunUpdate(const std::vector<std::string>& args) {
  RunFrame frame;
  frame.started = std::chrono::system_clock::now();
  UpdateOptions options;
  std::vector<updater::SlotRecord> slots;
  const auto document = [&](const RunFrame& ended) {
    return UpdateReport(ended, options.dry_run, slots);
  };
  // A run refused before it began still replaces the last run's report.
  const auto refuse = [&](const std::string& why, const std::optional<std::string>& report) {
    return ReportRefusal(report, frame, why, document, "tide update");
  };
  if (auto error = ParseOptions(args, options)) {
    UsageError("update", *error);
    return refuse(*error, GivenValue(args, "--report"));
  }
  if (options.help) {
    os::WriteStandard(stdout, kUpdateUsage);
    return kExitOk;
  }
  std::unique_ptr<LogFile> log;
  std::filesystem::path ini;
  std::optional<std::string> error = OpenLogFile(options.output.log, log);
  if (!error) error = FindConfiguration(options.ini, ini);
  if (error) {
    os::PrintStandard(stderr, "tide update: %s\n", error->c_str());
    return refuse(*error, options.output.report);
  }

  CommandView view("tide update", options.output.choice, log.get(), [&slots] {
    return slots.empty() ? std::string() : slots.back().program;
  });
  const int status = UpdateAll(ini, options, slots, frame, view);
  return FinishReport(options.output.report, frame, status, document, view);
}

}  // namespace tide::cli
