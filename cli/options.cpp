/*
 * Turns the words of a command line into values stored through pointers the caller registered, and
 * words the messages for what does not fit. Declaring only records the pointers, so their targets
 * must still exist when Parse runs. Parse walks the words once and sends each option word through
 * TakeLong or TakeLetters, which look up the declaration and leave the storing to Take. The index
 * i goes down that chain by reference, so a value read from the next word is not read again as an
 * operand or option. An empty optional means success; places filled before an error or a help
 * request stay filled.
 */
#include "cli/options.h"

#include <algorithm>

#include "cli/exit_status.h"
#include "common/platform/os.h"

namespace tide::cli {

void OptionParser::Value(const std::string& name, std::optional<std::string>* value,
                         char letter) {
  options_.push_back(Option{name, value, nullptr, nullptr, letter});
}

void OptionParser::List(const std::string& name, std::vector<std::string>* values) {
  // No letter is passed, so it keeps its default of 0 and a repeatable option has only its long
  // form.
  options_.push_back(Option{name, nullptr, values, nullptr});
}

void OptionParser::Flag(const std::string& name, bool* set, char letter) {
  options_.push_back(Option{name, nullptr, nullptr, set, letter});
}

const OptionParser::Option* OptionParser::Find(const std::string& name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const OptionParser::Option* OptionParser::FindLetter(char letter) const {
  for (const Option& option : options_) {
    // 0 marks an option without a letter, so it is ruled out first: a NUL character in a word must
    // not match such an option.
    if (option.letter != 0 && option.letter == letter) return &option;
  }
  return nullptr;
}

std::optional<std::string> OptionParser::Take(const Option& option, const std::string& name,
                                              const std::optional<std::string>& attached,
                                              const std::vector<std::string>& args,
                                              size_t& i) const {
  if (option.flag != nullptr) {
    if (attached) return name + " takes no value";
    // The caller's own bool is the record of an earlier use, so it must be false before Parse. The
    // long and the one-letter form share it: "--dry-run -n" is refused as a repeat.
    if (*option.flag) return name + " is given twice";
    *option.flag = true;
    return std::nullopt;
  }
  std::string value;
  if (attached) {
    value = *attached;
  } else if (i + 1 >= args.size()) {
    // A bare "--" is refused here as well, since it starts with the same two dashes. A single dash
    // is accepted: "-" or "-5" becomes the value.
    return name + " needs a value";
  } else if (args[i + 1].starts_with("--")) {
    return name + " needs a value, not '" + args[i + 1] +
           "' (a value that starts with \"--\" is written " + name + "=VALUE)";
  } else {
    // Moving i on consumes the word; Parse's loop then continues after it.
    value = args[++i];
  }
  if (option.values != nullptr) {
    option.values->push_back(value);
  } else {
    // The optional must be empty before Parse. An attached empty value, as in "--host=", counts as
    // given, so a second --host is still refused.
    if (option.value->has_value()) return name + " is given twice";
    *option.value = value;
  }
  return std::nullopt;
}

std::optional<std::string> OptionParser::TakeLong(const std::vector<std::string>& args,
                                                  size_t& i) const {
  const std::string& arg = args[i];
  const size_t equals = arg.find('=');
  // The split is at the first '=', so "--a=b=c" has the name "--a" and the value "b=c". Without an
  // '=', equals is npos and substr returns the whole word.
  const std::string name = arg.substr(0, equals);
  const Option* option = Find(name);
  if (option == nullptr) {
    std::vector<std::string> names;
    for (const Option& known : options_) names.push_back(known.name);
    const std::optional<std::string> near = NearestWord(name, names);
    return "unknown option " + name + (near ? " (did you mean " + *near + "?)" : "");
  }
  const std::optional<std::string> attached =
      equals == std::string::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
  return Take(*option, name, attached, args, i);
}

std::optional<std::string> OptionParser::TakeLetters(const std::vector<std::string>& args,
                                                     size_t& i, bool* help) const {
  const std::string arg = args[i];
  for (size_t j = 1; j < arg.size(); ++j) {
    const std::string name = std::string("-") + arg[j];
    // Tested before the declared letters, so 'h' in a bundle asks for help whatever is declared.
    // Flags to its left are already stored, as with "-nh". After a letter that takes a value it is
    // part of that value: "-rh" gives -r the value "h".
    if (arg[j] == 'h') {
      *help = true;
      return std::nullopt;
    }
    const Option* option = FindLetter(arg[j]);
    if (option == nullptr) {
      return "unknown option " + name + (arg.size() > 2 ? " (in " + arg + ")" : "");
    }
    if (option->flag != nullptr) {
      if (auto error = Take(*option, name, std::nullopt, args, i)) return error;
      continue;
    }
    // As getopt: the rest of the word is the value, else the next word.
    const std::optional<std::string> attached =
        j + 1 < arg.size() ? std::optional(arg.substr(j + 1)) : std::nullopt;
    // Returns because the value used up the word. In "-nrout.json", n is stored as a flag at j = 1
    // and r takes "out.json" at j = 2. An '=' is not special here: "-r=x" gives the value "=x".
    return Take(*option, name, attached, args, i);
  }
  return std::nullopt;
}

std::optional<std::string> OptionParser::Parse(const std::vector<std::string>& args,
                                               std::vector<std::string>* operands,
                                               bool* help) const {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      operands->insert(operands->end(), args.begin() + i + 1, args.end());
      return std::nullopt;
    }
    if (arg == "--help") {
      *help = true;
      return std::nullopt;
    }
    // "-" and an empty word are both too short to be options and go to the operands.
    if (arg.size() < 2 || arg[0] != '-') {
      operands->push_back(arg);
      continue;
    }
    std::optional<std::string> error =
        arg.starts_with("--") ? TakeLong(args, i) : TakeLetters(args, i, help);
    if (error || *help) return error;
  }
  return std::nullopt;
}

int UsageError(const std::string& command, const std::string& message) {
  os::PrintStandard(stderr, "tide %s: %s\nSee 'tide help %s'.\n", command.c_str(),
                    message.c_str(), command.c_str());
  return kExitUsage;
}

std::optional<std::string> GivenValue(const std::vector<std::string>& args,
                                      const std::string& name) {
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    // "--name=" yields an empty string, which differs from the nullopt of an option not given.
    if (args[i].starts_with(name + "=")) return args[i].substr(name.size() + 1);
    if (args[i] == name && i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      return args[i + 1];
    }
  }
  return std::nullopt;
}

namespace {

// Edits from one word to the other: a letter inserted, deleted, changed, or
// two neighbours swapped.
size_t TypingDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b. Row 0 and
  // column 0 are pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of neighbours costs 1 instead of two changes: "pubilsh" to "publish" is 1. Both
      // indices must exceed 1, or the look back by two would leave the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> NearestWord(const std::string& word,
                                       const std::vector<std::string>& known) {
  // The leading dashes do not count towards the length that sets the limit. For a word of dashes
  // alone the search gives npos, which min turns into the word's size, leaving bare empty.
  const std::string bare = word.substr(std::min(word.find_first_not_of('-'), word.size()));
  if (bare.empty()) return std::nullopt;
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const std::string& candidate : known) {
    // Long words bear more mistakes than short ones.
    const size_t limit = std::max<size_t>(1, std::min<size_t>(2, bare.size() / 3));
    size_t distance = TypingDistance(word, candidate);
    // At least three letters after any "--" are needed: "--rep" finds "--report", but "--re" is
    // judged by its distance.
    if (candidate.starts_with(word) && word.size() > 2 + (word.starts_with("--") ? 2 : 0)) {
      distance = 0;  // an unfinished word
    }
    // The limit is 1 up to five letters and 2 from six on. Only a smaller distance replaces the
    // best, so among equals the first in known wins.
    if (distance <= limit && (!best || distance < best_distance)) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace tide::cli
