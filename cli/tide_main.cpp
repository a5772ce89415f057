// tide: the update jobs for scripts and release pipelines.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/base/text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr char kUsage[] =
    "usage: tide COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  audit FOLDER [--leave-out NAME]...   print the AuditList of FOLDER\n"
    "  publish --host HOST[:PORT] --user USER [--skip NAME] [--tries N]\n"
    "          [--path-style 0|1] [--sign-key FILE] MAIN_EXECUTABLE\n"
    "                                       publish the program folder of MAIN_EXECUTABLE\n"
    "  update [--ini FILE]                  update every program of TIDE_PULL.INI\n"
    "  keygen --secret-key FILE --public-key FILE\n"
    "                                       make a key pair for signed releases\n"
    "  verify FOLDER --public-key FILE --signature FILE\n"
    "                                       check a signed release by hand\n"
    "\n"
    "  help COMMAND                         the help of COMMAND\n"
    "  --version                            the version of tide\n"
    "\n"
    "'tide help COMMAND' or 'tide COMMAND --help' tells more.\n";

int RunCommand(const std::string& command, const std::vector<std::string>& args) {
  if (command == "audit") return tide::cli::RunAudit(args);
  if (command == "publish") return tide::cli::RunPublish(args);
  if (command == "update") return tide::cli::RunUpdate(args);
  if (command == "keygen") return tide::cli::RunKeygen(args);
  if (command == "verify") return tide::cli::RunVerify(args);
  std::fprintf(stderr, "tide: unknown command '%s'\n\n%s", command.c_str(), kUsage);
  return 2;
}

}  // namespace

namespace {

int Run(std::vector<std::string> args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--version") {
    std::printf("tide %s\n", TIDE_VERSION);
    return 0;
  }
  if (command == "help" && !args.empty()) {
    // "tide help publish" is "tide publish --help".
    if (args.size() > 1) {
      std::fprintf(stderr, "tide help: give one COMMAND\n\n%s", kUsage);
      return 2;
    }
    return RunCommand(args.front(), {"--help"});
  }
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return RunCommand(command, args);
}

}  // namespace

#ifdef _WIN32
// The command line arrives as UTF-16, whatever the code page; inside, UTF-8.
int wmain(int argc, wchar_t** argv) {
  // Bytes go out as written: the AuditList's CR LF must not become CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tide::text::FromWide(argv[i]));
  return Run(std::move(args));
}
#else
int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
