// tide publish: the publish run without a window. Log lines go to stdout as
// they happen; usage errors go to stderr. The password never comes from the
// command line, where other users could read it in the process list.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "cli/run_output.h"
#include "cli/run_report.h"
#include "cli/tls_options.h"
#include "common/release/config.h"
#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/platform/os.h"
#include "common/release/path_mapping.h"
#include "common/release/release_signature.h"
#include "common/base/run_view.h"
#include "publisher/publish_run.h"
#include "publisher/source_selection.h"
#include "common/base/text.h"

namespace tide::cli {

namespace {

#ifdef _WIN32
// Ends the sentence that SelectSource builds when the program folder is refused, after the words
// "the program folder must lie".
const std::string kFolderRule =
    "inside a folder of a drive (C:\\Apps\\Prog\\prog.exe, not C:\\Prog\\prog.exe)";
#else
const std::string kFolderRule =
    "at least two levels below \"/\" (/opt/Prog/prog, not /Prog/prog)";
#endif

}  // namespace

// RunPublish prints this text on standard output when help is asked for. Rules stated here are
// enforced below and have to change together with them: the one-server limit of --report in
// CheckServer, the values of --tries and --path-style in CheckRelease, the fallback to the INI
// file in TakeSettings.
const char kPublishUsage[] =
    "usage: tide publish --host HOST[:PORT][,HOST[:PORT]...] --user USER [--skip NAME]\n"
    "                    [--tries N] [--path-style 0|1] [--sign-key FILE]\n"
    "                    [--tls] [--tls-fingerprint SHA256] [--no-deltas]\n"
    "                    [--report FILE] [--log FILE] [-q | -v] MAIN_EXECUTABLE\n"
    "\n"
    "Writes the AuditList of the folder of MAIN_EXECUTABLE, uploads every file\n"
    "of that folder into a remote folder of the same name on the FTP server,\n"
    "then the AuditList, and prints the configuration lines for TIDE_PULL.INI.\n"
#ifdef _WIN32
    "The program folder (the folder of MAIN_EXECUTABLE) must lie inside a\n"
    "folder of a drive: C:\\Apps\\Prog\\prog.exe is accepted, C:\\Prog\\prog.exe\n"
    "is not.\n"
#else
    "The program folder (the folder of MAIN_EXECUTABLE) must lie at least two\n"
    "levels below \"/\": /opt/Prog/prog is accepted, /Prog/prog is not.\n"
#endif
    "\n"
    "  --host HOST[:PORT]  FTP server (port 21 by default; [IPv6]:PORT); several\n"
    "                      servers separated by \",\" (mirrors with the same user\n"
    "                      and password) each get the same release in turn\n"
    "  --user USER         FTP user\n"
    "  --skip NAME         file name to leave out, at every depth of the folder\n"
    "  --tries N           upload attempts per file (N >= 1)\n"
    "  --path-style 0|1    server path style: 1 = \"/\", 0 = \"\\\"\n"
    "  --sign-key FILE     sign the release with this secret key (tide keygen)\n"
    "                      and upload <AuditList>.sig right after the AuditList\n"
    "  --tls               FTP over TLS (explicit, AUTH TLS): the server's\n"
    "                      certificate must be trusted by the system and name HOST\n"
    "  --tls-fingerprint SHA256\n"
    "                      FTP over TLS, trusting only the certificate of this\n"
    "                      SHA-256 fingerprint (for self-signed certificates)\n"
    "  --no-deltas         upload no patches or compressed copies: the remote\n"
    "                      tree is only the files and the lists\n"
    "  --report FILE       write a JSON report of the run to FILE (\"-\": standard\n"
    "                      output; the log lines then go to standard error)\n"
    "  --log FILE          append every log line and failure to FILE, each with\n"
    "                      its local time\n"
    "  -q, --quiet         print only failures\n"
    "  -v, --verbose       show the FTP dialogue on standard error (the password\n"
    "                      masked) instead of the progress line\n"
    "\n"
    "Each option is given at most once. A value that starts with \"--\" is\n"
    "written --name=VALUE.\n"
    "--tries and --path-style default to download_try_count and ftp_U_or_W of\n"
    "TIDE_PULL.INI beside the tide executable, else 1 and 1; without --tls\n"
    "and --tls-fingerprint, ftp_tls and ftp_tls_fingerprint of its [Tide_Push]\n"
    "section decide on TLS, and without --no-deltas its deltas (on unless 0)\n"
    "whether patches and compressed copies go up beside the release, in the\n"
    "folder .tide~d of the remote program folder.\n"
    "The password is read from the environment variable TIDE_FTP_PASSWORD, or\n"
    "asked on the terminal without echo.\n"
    "On a terminal, standard error shows the progress of each upload.\n"
    "\n"
    "With several servers, standard error says at the end how it went on each;\n"
    "--report then takes one server only.\n"
    "\n"
    "exit status:\n"
    "  0      the release published (on every server)\n"
    "  1      the connection or an upload failed (with several servers: on one\n"
    "         of them; the others were still tried)\n"
    "  2      bad usage or configuration, or the folder refused; nothing was\n"
    "         published\n"
    "  3      stopped by a failure the run could not handle, or its log or\n"
    "         report could not be written\n"
    "  128+N  interrupted by signal N (130: Ctrl-C, 143: SIGTERM)\n";

namespace {

// The usage text above spells this name out as well, so a new name has to go in both places.
constexpr char kPasswordVariable[] = "TIDE_FTP_PASSWORD";

// Reads plain decimal digits; a sign, a blank or an empty text gives nullopt. Nine digits at most
// keep the result within 999999999, which a 32-bit int holds, so the multiplication cannot
// overflow. "007" gives 7 and "-1" gives nullopt.
std::optional<int> ParseInt(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// What the command line says, as the parser read it, before it is checked.
struct GivenOptions {
  // Kept as text, so that a message can quote exactly what was typed and an option left out
  // differs from an empty one.
  std::optional<std::string> tries, path_style, fingerprint;
  bool tls = false;
  std::vector<std::string> operands;
};

// The command line once checked. ParseOptions fills it, partly straight from the parser and partly
// through CheckOptions; tries, path_style and tls keep their "not given" values until TakeSettings
// replaces them in the publish input.
struct Options {
  std::optional<std::string> host;
  std::vector<std::string> hosts;  // --host split at its commas
  std::optional<std::string> user;
  std::optional<std::string> skip;
  int tries = 0;       // 0: from the INI file
  int path_style = -1;  // -1: from the INI file
  std::optional<std::string> sign_key;
  TlsOptions tls;  // not enabled: from the INI file
  bool no_deltas = false;
  OutputOptions output;
  std::string main_executable;
  bool help = false;
};

// --host and --user.
std::optional<std::string> CheckServer(Options& options) {
  if (!options.host) return "--host is missing";
  // The trimmed text is stored back, because the password prompt, the messages and the report use
  // this same string later.
  options.host = publisher::Trim(*options.host);
  if (options.host->empty()) return "--host is empty";
  options.hosts = SplitServerList(*options.host);
  for (const std::string& host : options.hosts) {
    // The first bad server ends the check, so a list with one malformed entry is refused before a
    // connection to the others is tried.
    if (auto error = HostFormError(host)) return "--host: " + *error;
  }
  // PublishToSeveral writes no report, so this combination has to be refused here; it relies on
  // hosts having been split just above.
  if (options.output.report && options.hosts.size() > 1) {
    return "--report takes one server; --host names " + std::to_string(options.hosts.size());
  }
  if (!options.user) return "--user is missing";
  options.user = publisher::Trim(*options.user);
  if (options.user->empty()) return "--user is empty";
  return std::nullopt;
}

// --skip, --sign-key, --tries and --path-style.
std::optional<std::string> CheckRelease(const GivenOptions& given, Options& options) {
  // "/" is refused even where the local separator is a different character.
  if (options.skip && (options.skip->find('/') != std::string::npos ||
                       options.skip->find(kLocalSeparator) != std::string::npos)) {
    return "--skip takes a bare file name, not a path: " + *options.skip;
  }
  if (options.sign_key && options.sign_key->empty()) return "--sign-key needs a FILE";
  if (given.tries) {
    // 0 has to be refused: Options::tries uses it for "not given", and TakeSettings would quietly
    // put the INI value in its place.
    const std::optional<int> value = ParseInt(*given.tries);
    if (!value || *value < 1)
      return "--tries needs a whole number of 1 or more, not '" + *given.tries + "'";
    options.tries = *value;
  }
  if (given.path_style) {
    // Compared as text, not as a number, so "01" is refused too. Without the option, path_style
    // stays -1 and the INI file decides.
    if (*given.path_style != "0" && *given.path_style != "1")
      return "--path-style is 0 or 1, not '" + *given.path_style + "'";
    options.path_style = *given.path_style == "1" ? 1 : 0;
  }
  return std::nullopt;
}

// The checks of what the parser read, in the order their messages come.
std::optional<std::string> CheckOptions(const GivenOptions& given, Options& options) {
  // The first message found is the one shown, so the order of these calls is the order in which a
  // user meets several mistakes.
  if (auto error = options.output.Check()) return error;
  if (auto error = ReadTlsOptions(given.tls, given.fingerprint, options.tls)) return error;
  if (auto error = CheckServer(options)) return error;
  if (auto error = CheckRelease(given, options)) return error;
  if (given.operands.empty()) return "MAIN_EXECUTABLE is missing";
  if (given.operands.size() > 1) return "more than one MAIN_EXECUTABLE";
  options.main_executable = given.operands.front();
  return std::nullopt;
}

// Returns the message for the user when the command line is malformed.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args,
                                        Options& options) {
  // The parser is handed pointers into given and options, so both have to outlive the call of
  // Parse that writes through them.
  GivenOptions given;
  OptionParser parser;
  parser.Value("--host", &options.host);
  parser.Value("--user", &options.user);
  parser.Value("--skip", &options.skip);
  parser.Value("--tries", &given.tries);
  parser.Value("--path-style", &given.path_style);
  parser.Value("--sign-key", &options.sign_key);
  parser.Flag("--tls", &given.tls);
  parser.Flag("--no-deltas", &options.no_deltas);
  parser.Value("--tls-fingerprint", &given.fingerprint);
  options.output.Declare(parser);
  if (auto error = parser.Parse(args, &given.operands, &options.help)) return error;
  // Help wins over the checks, so --help works without --host or MAIN_EXECUTABLE. The options are
  // then unchecked and host may be unset, which is why the caller has to look at help before it
  // uses anything else.
  if (options.help) return std::nullopt;
  return CheckOptions(given, options);
}

// MAIN_EXECUTABLE as the source: a file, in a folder deep enough. Returns
// the message for the user when it is not.
std::optional<std::string> SelectSource(const Options& options,
                                        publisher::SourceSelection& source) {
  namespace fs = std::filesystem;
  // Passing an error code selects the overloads that do not throw for a file system failure. The
  // code itself is not read: the file status tells the cases apart, and a path that is not there
  // has a status for which exists() is false.
  std::error_code error;
  const std::string& given = options.main_executable;
  // The path is made absolute and its "." and ".." parts are folded away as text, so the depth
  // check counts real levels. Run from /opt/Prog, "./prog" becomes /opt/Prog/prog.
  const fs::path main_path = fs::absolute(text::ToPath(given), error).lexically_normal();
  const fs::file_status status = fs::status(main_path, error);
  // Tested first, since a folder exists but is no regular file, and would otherwise get the vaguer
  // "is not a file".
  if (fs::is_directory(status)) {
    return "'" + given + "' is a folder; MAIN_EXECUTABLE is the program's main executable file";
  }
  if (!fs::exists(status)) return "'" + given + "' does not exist";
  if (!fs::is_regular_file(status)) return "'" + given + "' is not a file";
  source.main_executable_path = text::FromPath(main_path);
  source.skip_name = options.skip.value_or("");
  // False is reported as a folder too close to the root: /Prog/prog is refused where
  // /opt/Prog/prog passes. main_executable_path has to be set before this call, and the message
  // quotes it in its absolute form.
  if (!publisher::Parse_FilePathName(source, kLocalSeparator)) {
    return "'" + source.main_executable_path +
           "' lies too high: the program folder must lie " + kFolderRule;
  }
  return std::nullopt;
}

// The attempts, the path style and TLS: as given, else from TIDE_PULL.INI.
void TakeSettings(const Options& options, publisher::PublishInput& input) {
  int tries = options.tries;
  int path_style = options.path_style;
  TlsOptions tls = options.tls;
  // Deltas are on unless --no-deltas was given; the INI file may still turn them off below.
  input.deltas = !options.no_deltas;
  // The INI file is read as soon as one setting is left to it. It is skipped only when tries, path
  // style and TLS are all given and deltas are off, as with --tries 3 --path-style 1 --tls
  // --no-deltas.
  if (tries == 0 || path_style < 0 || !tls.enabled() || input.deltas) {
    const Config config = Read_INI(IniPathBesideExecutable(), IniForm::kPublisher);
    if (tries == 0) tries = config.settings.download_try_count;
    if (path_style < 0) path_style = config.settings.ftp_U_or_W;
    // TLS is taken as a whole from one place: once the command line enables it, no part of the INI
    // file's TLS settings is mixed in.
    if (!tls.enabled()) tls = config.publisher_tls;
    // Both sides must agree, so the INI file can switch deltas off but cannot bring them back
    // after --no-deltas.
    input.deltas = input.deltas && config.publisher_deltas;
  }
  input.tls = tls;
  input.download_try_count = tries;
  input.ftp_U_or_W = path_style;
}

// A key that cannot be used is found before the password is asked for.
// Returns why it cannot be used.
std::optional<std::string> TakeSignKey(const Options& options,
                                       publisher::PublishInput& input) {
  if (!options.sign_key) return std::nullopt;
  try {
    // Read just for the error it may throw; the key is dropped, and the publish input receives the
    // file name alone.
    ReadSecretKeyFile(text::ToPath(*options.sign_key));
  } catch (const Error& e) {
    return e.what();
  }
  input.sign_key_file = *options.sign_key;
  return std::nullopt;
}

// From the environment, else asked on the terminal. Returns why it cannot
// be asked.
std::optional<std::string> TakePassword(publisher::PublishInput& input) {
  // A variable that is set ends the matter without touching the terminal, which lets the command
  // run unattended.
  if (const auto from_environment = os::Environment(kPasswordVariable)) {
    input.password = publisher::Trim(*from_environment);
    return std::nullopt;
  }
  try {
    // The prompt names the user and host from input, so Prepare has to fill both in before this
    // call. With several servers the host shown is the whole list, and one password serves them
    // all.
    input.password = publisher::Trim(
        os::ReadSecretLine("FTP password for " + input.user + "@" + input.host + ": "));
  } catch (const Error& e) {
    // Names the variable as the other way to supply the password, for a run where the terminal
    // cannot be asked.
    return "cannot ask for the password (" + std::string(e.what()) + "); set " +
           kPasswordVariable;
  }
  return std::nullopt;
}

// Says what the signal stopped, for the screen and, when given, the report.
int TellInterrupted(const tide::Interrupted& e, const publisher::PublishInput& input,
                    RunFrame* frame, CommandView& view) {
  // One wording serves both the screen and the report, so the two cannot drift apart.
  const std::string what = "while publishing " + input.source.source_folder +
                           " (its AuditList and working files removed)";
  view.Interrupted(e.signal_number(), what);
  // frame is null for a run to several servers, which has no report to put this in.
  if (frame != nullptr) frame->stopped_by = "interrupted " + what;
  // Signal 2 (Ctrl-C) ends as 130 and signal 15 as 143, the values the usage text promises.
  return kExitSignalBase + e.signal_number();
}

// How the release went on one server of several, for its line; `good` is
// cleared unless it took every file.
std::string HowItWent(const publisher::ServerPublishResult& server, bool& good) {
  // Any outcome but kCompleted counts as not published. The flag is cleared and not set again, so
  // one bad server still shows after good ones that follow it.
  if (server.result.outcome != publisher::PublishOutcome::kCompleted) {
    good = false;
    return server.failure.empty() ? "not published: connection failed"
                                  : "not published: " + server.failure;
  }
  const int failed = server.result.failed_uploads;
  if (failed == 0) return "published";
  good = false;
  // Gives "1 upload failed" or "3 uploads failed".
  return std::to_string(failed) + (failed == 1 ? " upload" : " uploads") + " failed";
}

// The same release to each of `hosts`; one line per server on standard
// error at the end. 1 unless every server took every file.
int PublishToSeveral(const publisher::PublishInput& input,
                     const std::vector<std::string>& hosts, CommandView& view) {
  std::vector<publisher::ServerPublishResult> results;
  try {
    results = publisher::PublishToServers(input, hosts, view, publisher::SystemEnvironment());
  } catch (const tide::Interrupted& e) {
    // An interruption ends the command here, without the lines per server: results was not
    // assigned when the call threw.
    return TellInterrupted(e, input, nullptr, view);
  }
  view.Finish(-1);
  if (results.empty()) return kExitUsage;  // refused, as a one-server run is
  bool all_good = true;
  for (const publisher::ServerPublishResult& server : results) {
    // A server that went well is told through Failure too, so its line still appears under
    // --quiet, which prints only failures. HowItWent also updates all_good, so the loop has to
    // finish before the status is chosen.
    view.Failure(server.host + ": " + HowItWent(server, all_good));
  }
  std::string unreported;  // no report: --report takes one server
  return view.CheckLog(all_good ? kExitOk : kExitPartly, unreported);
}

// The exit status of a one-server run and its outcome for the report.
struct Ending {
  // These defaults stand for a run that threw before EndingOf could say how it ended.
  int exit_status = kExitStopped;
  std::string outcome = "stopped";
};

// Turns the publisher's result into the exit status and the outcome word for the report. A
// completed run with failed uploads shares its exit status with a failed connection; the word
// "partly-published" or "connect-failed" tells them apart. A value outside the listed outcomes
// falls through to the "stopped" defaults.
Ending EndingOf(const publisher::PublishResult& result) {
  switch (result.outcome) {
    case publisher::PublishOutcome::kRefused:
      return {kExitUsage, "refused"};
    case publisher::PublishOutcome::kConnectFailed:
      return {kExitPartly, "connect-failed"};
    case publisher::PublishOutcome::kCompleted:
      if (result.failed_uploads == 0) return {kExitOk, "published"};
      return {kExitPartly, "partly-published"};
  }
  return {};
}

// The release to the one server, then the report when one was asked for.
int PublishToOne(const publisher::PublishInput& input, const Options& options, RunFrame& frame,
                 const publisher::PublishRecord& record, CommandView& view) {
  Ending ending;
  try {
    publisher::PublishResult result;
    try {
      result = publisher::BitBtn1Click(input, view, publisher::SystemEnvironment());
    } catch (const tide::Interrupted& e) {
      ending.exit_status = TellInterrupted(e, input, &frame, view);
      // Thrown on to leave the outer block. Otherwise EndingOf would run on the untouched result
      // and overwrite the signal's exit status just taken. The report's outcome word stays
      // "stopped".
      throw;
    }
    view.Finish(-1);
    ending = EndingOf(result);
    // Under --quiet the files that failed are named one by one from the record, after the run.
    if (result.outcome == publisher::PublishOutcome::kCompleted && options.output.choice.quiet) {
      for (const auto& file : record.failed) view.Failure("not uploaded: " + file.name);
    }
  } catch (const tide::Interrupted&) {
    // told, and its exit status taken
  } catch (const std::exception& e) {
    // Exit status and outcome keep their "stopped" defaults on this path; the reason goes to the
    // screen and, through the frame, to the report.
    const std::string why = StoppedWhile(
        "publishing " + input.source.source_folder + " to " + input.host, e);
    view.Failure(why);
    frame.stopped_by = why;
  }
  // Reached after success, failure and interruption alike, so a report that was asked for is
  // attempted on each of these ways out. The value it returns is the command's exit status.
  return FinishReport(options.output.report, frame, ending.exit_status,
                      [&](const RunFrame& ended) {
                        return PublishReport(ended, input.host, ending.outcome, record);
                      },
                      view);
}

// What a publish needs before it connects: the source, the settings, the
// key, the password and the log file. Returns why it cannot begin.
std::optional<std::string> Prepare(const Options& options, publisher::PublishInput& input,
                                   std::unique_ptr<LogFile>& log) {
  // The order matters: whatever can be refused without the user comes before the password prompt,
  // and the log file is opened last, so a run refused earlier leaves it untouched.
  if (auto error = SelectSource(options, input.source)) return error;
  // Holds only because SelectSource has just passed, so it must not move above that call.
  input.source_accepted = true;
  TakeSettings(options, input);
  if (auto error = TakeSignKey(options, input)) return error;
  // ParseOptions has already refused a missing --host or --user, so both have a value here.
  input.host = *options.host;
  input.user = *options.user;
  if (auto error = TakePassword(input)) return error;
  return OpenLogFile(options.output.log, log);
}

}  // namespace

// Runs in stages: parse, help, prepare, publish. A failure in the first or third stage goes
// through refuse, which also writes the report; from there one server or several decides which
// function runs the release and gives the exit status.
int RunPublish(const std::vector<std::string>& args) {
  RunFrame frame;
  frame.started = std::chrono::system_clock::now();
  Options options;
  // An empty record for the report of a run that uploaded nothing; refuse holds a reference to it.
  const publisher::PublishRecord nothing;
  // A run refused before it began still replaces the last run's report.
  const auto refuse = [&](const std::string& why, const std::optional<std::string>& report) {
    return ReportRefusal(report, frame, why, [&](const RunFrame& ended) {
      return PublishReport(ended, options.host.value_or(""), "refused", nothing);
    }, "tide publish");
  };
  if (auto error = ParseOptions(args, options)) {
    UsageError("publish", *error);
    // Parsing may have stopped before it reached --report, so the file name is looked up in the
    // raw arguments instead of in options.
    return refuse(*error, GivenValue(args, "--report"));
  }
  if (options.help) {
    os::WriteStandard(stdout, kPublishUsage);
    return 0;
  }
  publisher::PublishInput input;
  std::unique_ptr<LogFile> log;
  if (const std::optional<std::string> error = Prepare(options, input, log)) {
    os::PrintStandard(stderr, "tide publish: %s\n", error->c_str());
    return refuse(*error, options.output.report);
  }

  // The view is given a plain pointer to the log, so log is declared first and outlives it. The
  // name is fetched through a function that reads input when called, so input has to stay in place
  // as well.
  CommandView view("tide publish", options.output.choice, log.get(),
                   [&input] { return input.source.main_executable_name; });
  publisher::PublishRecord record;
  // input carries plain pointers to record and view. Both are locals of this function, which
  // returns only after the publish has ended.
  input.record = &record;
  input.dialogue = &view;
  // No frame is passed on this path, as several servers and --report were refused together during
  // parsing.
  if (options.hosts.size() > 1) return PublishToSeveral(input, options.hosts, view);
  return PublishToOne(input, options, frame, record, view);
}

}  // namespace tide::cli
