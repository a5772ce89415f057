/*
 * Builds the JSON report of an update or publish run and puts it on standard output or in a file
 * that is replaced whole. Both kinds start from the same frame of times, status and reasons, then
 * add their own fields in order. At the end of a run the log is checked first, then the frame gets
 * its end time and status, and only then is the document made from it. A report that cannot be
 * written turns a success into a stopped run, while a usage error keeps its status.
 */
#include "cli/run_report.h"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/exit_status.h"
#include "cli/run_output.h"
#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/fs.h"
#include "common/platform/os.h"

namespace tide::cli {
namespace {

// Fields in the order a reader expects them, not sorted.
using json = nlohmann::ordered_json;

// Bumped when a field changes meaning or goes; new fields keep it.
constexpr int kReportFormat = 1;

// The last return serves a value outside the enumeration; with no default case, a compiler can
// warn about an enumerator left out.
const char* OutcomeName(updater::SlotOutcome outcome) {
  switch (outcome) {
    case updater::SlotOutcome::kUpToDate: return "up-to-date";
    case updater::SlotOutcome::kUpdated: return "updated";
    case updater::SlotOutcome::kPartlyUpdated: return "partly-updated";
    case updater::SlotOutcome::kAbandoned: return "abandoned";
    case updater::SlotOutcome::kStopped: return "stopped";
    case updater::SlotOutcome::kPending: return "pending";
  }
  return "stopped";
}

// An empty vector gives [] rather than null, and a negative size gives null. The requires test
// lets one template serve element types with and without `way`; an empty way leaves out both way
// and bytes.
template <typename File>
json Files(const std::vector<File>& files) {
  json list = json::array();
  for (const File& file : files) {
    json item = {{"name", file.name},
                 {"size", file.size < 0 ? json(nullptr) : json(file.size)}};
    // How an updated file came, and the bytes that travelled for it.
    if constexpr (requires { file.way; }) {
      if (!file.way.empty()) {
        item["way"] = file.way;
        item["bytes"] = file.bytes < 0 ? json(nullptr) : json(file.bytes);
      }
    }
    list.push_back(std::move(item));
  }
  return list;
}

json Frame(const RunFrame& frame, const char* command) {
  json report = {
      {"format", kReportFormat},
      {"tide_version", TIDE_VERSION},
      {"command", command},
      {"started", LocalTimestamp(frame.started)},
      {"ended", LocalTimestamp(frame.ended)},
      {"seconds", std::chrono::duration<double>(frame.ended - frame.started).count()},
      {"exit_status", frame.exit_status},
  };
  // Texts that may hold a server's reply, as the log shows them; file names
  // stay exact (JSON escapes their control characters).
  const auto text = [](const std::string& t) { return t.empty() ? json(nullptr) : json(Printable(t)); };
  report["stopped_by"] = text(frame.stopped_by);
  report["usage_error"] = text(frame.usage_error);
  return report;
}

std::string Text(const json& report) {
  // Invalid UTF-8 (a name from a server) is replaced, never a failure.
  return report.dump(2, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string UpdateReport(const RunFrame& frame, bool dry_run,
                         const std::vector<updater::SlotRecord>& slots) {
  json report = Frame(frame, "update");
  report["dry_run"] = dry_run;
  json entries = json::array();
  for (const updater::SlotRecord& slot : slots) {
    json entry = {
        {"program", slot.program},
        {"server", slot.server},
        {"outcome", OutcomeName(slot.outcome)},
        {"abandoned_at", slot.abandoned_at.empty() ? json(nullptr) : json(slot.abandoned_at)},
        {"reason", slot.reason.empty() ? json(nullptr) : json(slot.reason)},
        {"verified", slot.verified},
        {"rollout_percent", slot.rollout_percent},
        {"updated", Files(slot.updated)},
        {"failed", Files(slot.failed)},
        {"bytes", slot.bytes},
        {"seconds", slot.seconds},
        {"local_only", slot.local_only},
        {"local_only_count", slot.local_only_count},
    };
    // A real run lacks these keys altogether, so a missing key differs from the empty list of a
    // dry run that found nothing.
    if (dry_run) {
      entry["pending"] = Files(slot.pending);
      entry["refused"] = Files(slot.refused);
    }
    entries.push_back(std::move(entry));
  }
  report["slots"] = std::move(entries);
  return Text(report);
}

std::string PublishReport(const RunFrame& frame, const std::string& server,
                          const std::string& outcome, const publisher::PublishRecord& record) {
  json report = Frame(frame, "publish");
  report["server"] = server;
  report["outcome"] = outcome;
  report["signed"] = record.signed_release;
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
  report["patches"] = {{"patches", record.patches},
                       {"copies", record.copies},
                       {"bytes", record.delta_bytes}};
  report["uploaded"] = Files(record.uploaded);
  report["failed"] = Files(record.failed);
  report["bytes"] = record.bytes;
  report["unchanged"] = record.unchanged;
  return Text(report);
}

namespace {

// Writes `document` to a fresh file beside `name` in `folder`, then renames it
// into place: a reader sees the last report or this one, never half of one,
// and a link planted at the name is replaced, never written through.
void ReplaceFile(const std::string& folder, const std::string& name,
                 const std::string& document) {
  const os::InsideFolder dir = os::InsideFolder::Open(folder, "", /*create=*/false);
  // The process id keeps runs that report at the same time from sharing a scratch file:
  // report.json in process 42 is first written as report.json.tide-42.new.
  const std::string run = ".tide-" + std::to_string(os::CurrentProcessId());
  const std::string fresh = name + run + ".new";
  std::FILE* file = dir.CreateFresh(fresh);
  // Its mode: a new file's (0666 less the umask), as the report always had.
  bool written = std::fwrite(document.data(), 1, document.size(), file) == document.size() &&
                 std::fflush(file) == 0;
  // fclose stands first in the condition so that the file is closed after a failed write too; the
  // other order would skip it.
  written = std::fclose(file) == 0 && written;
  try {
    // Thrown before Replace, so that after a failed write the earlier report stays in place; the
    // handler then removes the scratch file.
    if (!written) throw IoError("cannot write " + dir.path() + fresh);
    dir.Replace(fresh, name, name + run + ".old");
  } catch (const IoError&) {
    dir.Remove(fresh);
    throw;
  }
}

}  // namespace

void WriteReport(const std::string& destination, const std::string& document) {
  if (destination == "-") {
    std::fflush(stdout);
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fflush(stdout);
    return;
  }
  const std::filesystem::path path = text::ToPath(destination);
  const std::string name = text::FromPath(path.filename());
  const std::filesystem::path folder = path.parent_path();
  try {
    // Thrown inside the try so that the message gets its prefix: "out/" has an empty file name and
    // gives "cannot write the report out/: it names a folder".
    if (name.empty() || name == "." || name == "..") throw IoError("it names a folder");
    ReplaceFile(folder.empty() ? "." : text::FromPath(folder), name, document);
  } catch (const IoError& e) {
    throw IoError("cannot write the report " + destination + ": " + e.what());
  }
}

int FinishReport(const std::optional<std::string>& destination, RunFrame& frame, int status,
                 const std::function<std::string(const RunFrame&)>& document,
                 CommandView& view) {
  // Must come first: it may change both the status and stopped_by, which `document` reads from the
  // frame.
  status = view.CheckLog(status, frame.stopped_by);
  frame.ended = std::chrono::system_clock::now();
  frame.exit_status = status;
  if (!destination) return status;
  try {
    WriteReport(*destination, document(frame));
  } catch (const Error& e) {
    view.Failure(e.what());
    // Only a success is turned into a stop; a run that had already failed keeps its more telling
    // status.
    if (status == kExitOk || status == kExitPending) return kExitStopped;
  }
  return status;
}

// Has no view to speak through, so a failed write is told on standard error directly. `why` only
// enters the report and is not printed here.
int ReportRefusal(const std::optional<std::string>& destination, RunFrame& frame,
                  const std::string& why,
                  const std::function<std::string(const RunFrame&)>& document,
                  const std::string& command) {
  frame.ended = std::chrono::system_clock::now();
  frame.exit_status = kExitUsage;
  frame.usage_error = why;
  // OutputOptions::Check refuses an empty --report, and such a refusal has no file to go to.
  if (!destination || destination->empty()) return kExitUsage;
  try {
    WriteReport(*destination, document(frame));
  } catch (const Error& e) {
    os::PrintStandard(stderr, "%s: %s\n", command.c_str(), e.what());
  }
  return kExitUsage;
}

}  // namespace tide::cli
