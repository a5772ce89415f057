// The sub-commands of the tide tool. Each takes the arguments after its own
// name and returns the process exit status (2 on bad usage). Each has its
// help, which `tide NAME --help` prints: it opens with the command's usage
// lines ("usage: tide NAME ...", up to the first empty line), and tide's
// list of commands shows those same lines, so a command has one synopsis.
#ifndef TIDE_CLI_COMMANDS_H_
#define TIDE_CLI_COMMANDS_H_

#include <string>
#include <vector>

namespace tide::cli {

// tide itself: `args` are the arguments after the program's name, in UTF-8.
// Returns the process exit status.
int Main(std::vector<std::string> args);

int RunAudit(const std::vector<std::string>& args);
int RunPublish(const std::vector<std::string>& args);
int RunUpdate(const std::vector<std::string>& args);
int RunKeygen(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunRollout(const std::vector<std::string>& args);
int RunResign(const std::vector<std::string>& args);

extern const char kAuditUsage[];
extern const char kPublishUsage[];
extern const char kUpdateUsage[];
extern const char kKeygenUsage[];
extern const char kVerifyUsage[];
extern const char kRolloutUsage[];
extern const char kResignUsage[];

}  // namespace tide::cli

#endif  // TIDE_CLI_COMMANDS_H_
