// tide publish: the publish run without a window. Log lines go to stdout as
// they happen; usage errors go to stderr. The password never comes from the
// command line, where other users could read it in the process list.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/print_view.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/os.h"
#include "common/path_mapping.h"
#include "common/run_view.h"
#include "publisher/publish_run.h"
#include "publisher/source_selection.h"
#include "common/text.h"

namespace tide::cli {
namespace {

constexpr char kPasswordVariable[] = "TIDE_FTP_PASSWORD";

constexpr char kPublishUsage[] =
    "usage: tide publish --host HOST[:PORT] --user USER [--skip NAME]\n"
    "                    [--tries N] [--path-style 0|1] MAIN_EXECUTABLE\n"
    "\n"
    "Writes the AuditList of the folder of MAIN_EXECUTABLE, uploads every file\n"
    "of that folder into a remote folder of the same name on the FTP server,\n"
    "then the AuditList, and prints the configuration lines for TIDE_PULL.INI.\n"
    "\n"
    "  --host HOST[:PORT]  FTP server (port 21 by default)\n"
    "  --user USER         FTP user\n"
    "  --skip NAME         file name to leave out, at every depth of the folder\n"
    "  --tries N           upload attempts per file (N >= 1)\n"
    "  --path-style 0|1    server path style: 1 = \"/\", 0 = \"\\\"\n"
    "\n"
    "--tries and --path-style default to download_try_count and ftp_U_or_W of\n"
    "TIDE_PULL.INI beside the tide executable, else 1 and 1.\n"
    "The password is read from the environment variable TIDE_FTP_PASSWORD, or\n"
    "asked on the terminal without echo.\n"
    "\n"
    "Exit status: 0 when every file and the AuditList were uploaded, 1 when the\n"
    "connection or an upload failed, 2 on bad usage.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "tide publish: %s\n\n%s", message.c_str(), kPublishUsage);
  return 2;
}

std::optional<int> ParseInt(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct Options {
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::string skip;
  std::optional<int> tries;
  std::optional<int> path_style;
  std::optional<std::string> main_executable;
  bool help = false;
};

// Accepts "--name VALUE" and "--name=VALUE". Returns an error message, or
// nothing when the arguments are well formed.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args,
                                        Options& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--") {
      for (++i; i < args.size(); ++i) {
        if (options.main_executable) return "more than one MAIN_EXECUTABLE";
        options.main_executable = args[i];
      }
      break;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (options.main_executable) return "more than one MAIN_EXECUTABLE";
      options.main_executable = arg;
      continue;
    }
    std::string value;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (arg == "--host" || arg == "--user" || arg == "--skip" ||
               arg == "--tries" || arg == "--path-style") {
      if (i + 1 >= args.size()) return arg + " needs a value";
      value = args[++i];
    } else {
      return "unknown option " + arg;
    }
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--user") {
      options.user = value;
    } else if (arg == "--skip") {
      if (value.find('/') != std::string::npos ||
          value.find(kLocalSeparator) != std::string::npos) {
        return "--skip takes a bare file name, not a path: " + value;
      }
      options.skip = value;
    } else if (arg == "--tries") {
      options.tries = ParseInt(value);
      if (!options.tries || *options.tries < 1)
        return "--tries needs a whole number of 1 or more, not '" + value + "'";
    } else if (arg == "--path-style") {
      if (value != "0" && value != "1")
        return "--path-style is 0 or 1, not '" + value + "'";
      options.path_style = value == "1" ? 1 : 0;
    } else {
      return "unknown option " + arg;
    }
  }
  return std::nullopt;
}

}  // namespace

int RunPublish(const std::vector<std::string>& args) {
  Options options;
  if (auto error = ParseOptions(args, options)) return UsageError(*error);
  if (options.help) {
    std::fputs(kPublishUsage, stdout);
    return 0;
  }
  if (!options.host) return UsageError("--host is missing");
  if (!options.user) return UsageError("--user is missing");
  if (!options.main_executable) return UsageError("MAIN_EXECUTABLE is missing");

  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path main_path =
      fs::absolute(text::ToPath(*options.main_executable), error).lexically_normal();
  if (error || !fs::is_regular_file(main_path, error)) {
    std::fprintf(stderr, "tide publish: %s: %s\n", options.main_executable->c_str(),
                 publisher::kFileMissingMessage);
    return 2;
  }

  publisher::PublishInput input;
  input.source.main_executable_path = text::FromPath(main_path);
  input.source.skip_name = options.skip;
  if (!publisher::Parse_FilePathName(input.source, kLocalSeparator)) {
    std::fprintf(stderr,
                 "tide publish: %s: %s (the program folder must lie below a "
                 "first-level folder)\n",
                 input.source.main_executable_path.c_str(),
                 publisher::kRootFolderMessage);
    return 2;
  }
  input.source_accepted = true;

  if (!options.tries || !options.path_style) {
    const Config config = Read_INI(IniPathBesideExecutable(), IniForm::kPublisher);
    if (!options.tries) options.tries = config.settings.download_try_count;
    if (!options.path_style) options.path_style = config.settings.ftp_U_or_W;
  }
  input.download_try_count = *options.tries;
  input.ftp_U_or_W = *options.path_style;
  input.host = publisher::Trim(*options.host);
  input.user = publisher::Trim(*options.user);

  if (const auto from_environment = os::Environment(kPasswordVariable)) {
    input.password = publisher::Trim(*from_environment);
  } else {
    try {
      input.password = publisher::Trim(os::ReadSecretLine("FTP password for " + input.user +
                                               "@" + input.host + ": "));
    } catch (const Error& e) {
      std::fprintf(stderr,
                   "tide publish: cannot ask for the password (%s); set %s\n",
                   e.what(), kPasswordVariable);
      return 2;
    }
  }

  PrintView view;
  try {
    const publisher::PublishResult result =
        publisher::BitBtn1Click(input, view, publisher::SystemEnvironment());
    switch (result.outcome) {
      case publisher::PublishOutcome::kRefused:
        return 2;
      case publisher::PublishOutcome::kConnectFailed:
        return 1;
      case publisher::PublishOutcome::kCompleted:
        return result.failed_uploads == 0 ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tide publish: %s\n", e.what());
  }
  return 1;
}

}  // namespace tide::cli
