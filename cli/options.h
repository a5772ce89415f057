// The option parser every tide sub-command uses, so that all of them read
// their command line by the same rules, those of getopt_long:
//   --name VALUE and --name=VALUE; a VALUE given apart may not start with
//   "--" (a forgotten value must not swallow the next option), so such a
//   value is written --name=VALUE;
//   an option may have a one-letter form (-n for --dry-run); letters
//   bundle (-nq is -n -q), and a letter that takes a value takes the rest
//   of its word or else the next word (-rFILE, -r FILE);
//   operands and options mix in any order; "--" ends the options; "-"
//   alone is an operand;
//   -h and --help ask for help.
// Unlike getopt, a long option is never abbreviated (an option added later
// must not change what a script's words mean) and an option given twice is
// refused unless it is declared repeatable. An unknown option is answered
// with the nearest declared one.
// A sub-command declares its options, then calls Parse once.
#ifndef TIDE_CLI_OPTIONS_H_
#define TIDE_CLI_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "common/net/host_form.h"

namespace tide::cli {

class OptionParser {
 public:
  // An option that takes a value and may be given once. `letter`, when
  // not 0, is its one-letter form.
  void Value(const std::string& name, std::optional<std::string>* value, char letter = 0);
  // An option that takes a value and may be given any number of times.
  void List(const std::string& name, std::vector<std::string>* values);
  // An option without a value, given at most once.
  void Flag(const std::string& name, bool* set, char letter = 0);

  // Reads `args` into the declared places; the operands, in order, go to
  // `operands`. Returns the message for the user when the command line is
  // malformed, nothing when it is well formed. `help` is set by -h or
  // --help, which stops the parsing: nothing after it is checked.
  std::optional<std::string> Parse(const std::vector<std::string>& args,
                                   std::vector<std::string>* operands,
                                   bool* help) const;

 private:
  struct Option {
    std::string name;
    std::optional<std::string>* value = nullptr;
    std::vector<std::string>* values = nullptr;
    bool* flag = nullptr;
    char letter = 0;
  };
  const Option* Find(const std::string& name) const;
  const Option* FindLetter(char letter) const;
  // Stores the option `name` names (as given: "--report", "-n") with the
  // value `attached` to its word, or else the next of `args` after `i`
  // (`i` then moves on to it). Returns what is wrong.
  std::optional<std::string> Take(const Option& option, const std::string& name,
                                  const std::optional<std::string>& attached,
                                  const std::vector<std::string>& args, size_t& i) const;
  // args[i]: "--name" or "--name=VALUE"; "-abc", a bundle of letters.
  std::optional<std::string> TakeLong(const std::vector<std::string>& args, size_t& i) const;
  std::optional<std::string> TakeLetters(const std::vector<std::string>& args, size_t& i,
                                         bool* help) const;

  std::vector<Option> options_;
};

// A malformed command line of `tide COMMAND`: "tide COMMAND: MESSAGE" on
// standard error, and one line that points to its help, so that the message
// stays on the screen. Returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);

// The value of the long option `name` ("--report") in `args`, given as
// "--name VALUE" or "--name=VALUE" before any "--": the first one. For a
// command line that Parse refused, whose other options are not to be
// trusted. Nothing when it is not given.
std::optional<std::string> GivenValue(const std::vector<std::string>& args,
                                      const std::string& name);

// The word of `known` nearest to `word`, as a suggestion for a misspelt
// option or command: one that `word` begins, or within a few typing
// mistakes (a letter missing, extra, wrong, or two swapped). Nothing when
// none is near enough.
std::optional<std::string> NearestWord(const std::string& word,
                                       const std::vector<std::string>& known);

}  // namespace tide::cli

#endif  // TIDE_CLI_OPTIONS_H_
