#include "cli/run_report.h"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/exit_status.h"
#include "cli/run_output.h"
#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/os.h"

namespace tide::cli {
namespace {

// Fields in the order a reader expects them, not sorted.
using json = nlohmann::ordered_json;

// Bumped when a field changes meaning or goes; new fields keep it.
constexpr int kReportFormat = 1;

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

template <typename File>
json Files(const std::vector<File>& files) {
  json list = json::array();
  for (const File& file : files) {
    list.push_back({{"name", file.name},
                    {"size", file.size < 0 ? json(nullptr) : json(file.size)}});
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
  report["stopped_by"] = frame.stopped_by.empty() ? json(nullptr) : json(frame.stopped_by);
  report["usage_error"] = frame.usage_error.empty() ? json(nullptr) : json(frame.usage_error);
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
        {"verified", slot.verified},
        {"updated", Files(slot.updated)},
        {"failed", Files(slot.failed)},
        {"bytes", slot.bytes},
        {"seconds", slot.seconds},
        {"local_only", slot.local_only},
        {"local_only_count", slot.local_only_count},
    };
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
  report["uploaded"] = Files(record.uploaded);
  report["failed"] = Files(record.failed);
  report["bytes"] = record.bytes;
  return Text(report);
}

void WriteReport(const std::string& destination, const std::string& document) {
  if (destination == "-") {
    std::fflush(stdout);
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::ofstream out(text::ToPath(destination), std::ios::binary | std::ios::trunc);
  out.write(document.data(), static_cast<std::streamsize>(document.size()));
  out.close();
  if (!out) throw IoError("cannot write the report " + destination);
}

int FinishReport(const std::optional<std::string>& destination, RunFrame& frame, int status,
                 const std::function<std::string(const RunFrame&)>& document,
                 CommandView& view) {
  status = view.CheckLog(status, frame.stopped_by);
  frame.ended = std::chrono::system_clock::now();
  frame.exit_status = status;
  if (!destination) return status;
  try {
    WriteReport(*destination, document(frame));
  } catch (const Error& e) {
    view.Failure(e.what());
    if (status == kExitOk || status == kExitPending) return kExitStopped;
  }
  return status;
}

int ReportRefusal(const std::optional<std::string>& destination, RunFrame& frame,
                  const std::string& why,
                  const std::function<std::string(const RunFrame&)>& document,
                  const std::string& command) {
  frame.ended = std::chrono::system_clock::now();
  frame.exit_status = kExitUsage;
  frame.usage_error = why;
  if (!destination || destination->empty()) return kExitUsage;
  try {
    WriteReport(*destination, document(frame));
  } catch (const Error& e) {
    os::PrintStandard(stderr, "%s: %s\n", command.c_str(), e.what());
  }
  return kExitUsage;
}

}  // namespace tide::cli
