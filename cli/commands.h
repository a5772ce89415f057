// The sub-commands of the tide tool. Each takes the arguments after its own
// name and returns the process exit status (2 on bad usage).
#ifndef TIDE_CLI_COMMANDS_H_
#define TIDE_CLI_COMMANDS_H_

#include <string>
#include <vector>

namespace tide::cli {

int RunAudit(const std::vector<std::string>& args);
int RunPublish(const std::vector<std::string>& args);
int RunUpdate(const std::vector<std::string>& args);
int RunKeygen(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);

}  // namespace tide::cli

#endif  // TIDE_CLI_COMMANDS_H_
