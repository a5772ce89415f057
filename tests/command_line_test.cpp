// The command line of the real tide binary: one table of malformed command
// lines, each with the exit status and the message a user gets, and the
// help texts. A refused command line writes nothing: no AuditList in the
// source folder, nothing on the server, nothing on standard output.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::ProgramOutcome;
using test::PyFtpServer;
using test::ScopedTempDir;
using test::WriteFileBytes;

// Runs tide with `args`; TIDE_FTP_PASSWORD is set unless `password` is null.
ProgramOutcome RunTide(const std::vector<std::string>& args,
                       const char* password = "secret") {
  // The binary's path goes first as argv[0], so each table below lists just what a user types
  // after "tide".
  std::vector<std::string> argv = {TIDE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProgramOptions options;
  // A null `password` gives the bare name with no '=', which stands for the variable being absent.
  // "TIDE_FTP_PASSWORD=" would be a different case: a variable that is set but empty.
  options.environment = {password ? std::string("TIDE_FTP_PASSWORD=") + password
                                  : std::string("TIDE_FTP_PASSWORD")};
  return test::RunProgram(argv, options);
}

// Gives each test its own FTP server and its own small program folder, so a test can inspect both
// afterwards for traces of a command that should have written nothing. The members are initialised
// in the order they are declared: folder_ is built from local_ and exe_ from folder_, so that
// order has to stay.
class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest()
      : folder_(local_.File("apps/Prog/")), exe_(folder_ + "prog") {
    // The executable has to exist, or a row meant to fail for its options could be refused with
    // "does not exist" instead. Its content plays no part in the messages checked.
    WriteFileBytes(exe_, "#!/bin/sh\n");
    // This file serves two rows: its relative path is the --skip value that is not a bare name,
    // and its folder `sub` stands where the last verify row expects a signature file.
    WriteFileBytes(folder_ + "sub/a.txt", "a");
  }

  PyFtpServer server_;
  ScopedTempDir local_;
  const std::string folder_;
  const std::string exe_;
};

// Runs the rows one after another against the same folder and server, without cleaning up between
// them. What a row wrote would therefore still be there for the checks after the loop.
TEST_F(CommandLineTest, MalformedCommandLinesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // on standard error
    // Rows may leave this out and run with a password set. The row that expects the message about
    // TIDE_FTP_PASSWORD gives nullptr, with an otherwise complete publish command line.
    const char* password = "secret";
  };
  const std::string host = server_.host();
  const std::string user = server_.user();
  // A path inside the existing folder that the fixture does not create, so what is missing is the
  // last component alone.
  const std::string missing = folder_ + "missing";
  // Parentheses matter here: with braces, std::string{64, 'a'} would be the two characters '@' and
  // 'a'. The same 64 digits also serve as the key text after "ed25519:" in the last verify row.
  const std::string pin(64, 'a');  // a well-formed fingerprint
  // `message` is a part of the expected error, so a row may leave off the "tide COMMAND:" prefix.
  // Where the end of the line matters the row includes it: "unknown option -x\n" matches only if
  // no "did you mean" follows the option.
  const Case cases[] = {
      {{}, "usage: tide COMMAND"},
      {{"bogus"}, "tide: unknown command 'bogus'"},
      {{"help", "bogus"}, "tide: unknown command 'bogus'"},
      {{"help", "audit", "publish"}, "tide help: give one COMMAND"},

      {{"audit"}, "tide audit: no FOLDER given"},
      {{"audit", folder_, folder_}, "give exactly one FOLDER"},
      {{"audit", folder_, "--leave-out"}, "--leave-out needs a value"},
      {{"audit", folder_, "--leave-out", "--help"},
       "--leave-out needs a value, not '--help'"},
      {{"audit", "-x", folder_}, "unknown option -x"},
      {{"audit", missing}, "does not exist"},

      {{"publish", "--user", user, exe_}, "--host is missing"},
      {{"publish", "--host", host, exe_}, "--user is missing"},
      // A forgotten value does not swallow the next option.
      {{"publish", "--host", "--user", "tide", exe_},
       "--host needs a value, not '--user'"},
      {{"publish", "--host", host, "--user", "--skip", "a", exe_},
       "--user needs a value, not '--skip'"},
      {{"publish", "--host", host, "--user", user, exe_, "--skip"}, "--skip needs a value"},
      {{"publish", "--host", " ", "--user", user, exe_}, "--host is empty"},
      {{"publish", "--host", host, "--user", "", exe_}, "--user is empty"},
      {{"publish", "--host", "127.0.0.1:0", "--user", user, exe_}, "invalid port"},
      {{"publish", "--host", "127.0.0.1:65536", "--user", user, exe_}, "invalid port"},
      {{"publish", "--host=127.0.0.1:ftp", "--user", user, exe_}, "invalid port"},
      {{"publish", "--host", "[::1", "--user", user, exe_}, "lacks the closing ']'"},
      // What curl and lftp users type: refused before the AuditList is made.
      {{"publish", "--host", "ftp://" + host + "/", "--user", user, exe_},
       "is a URL: give the server alone, as --host HOST[:PORT]"},
      {{"publish", "--host", "ftps://" + user + "@" + host, "--user", user, exe_},
       "and the login as --user USER, and --tls for FTP over TLS"},
      {{"publish", "--host", user + "@" + host, "--user", user, exe_}, "holds a login"},
      {{"publish", "--host", host, "--host", host, "--user", user, exe_},
       "--host is given twice"},
      {{"publish", "--host", host, "--user", user, "--skip", "a.txt", "--skip=b", exe_},
       "--skip is given twice"},
      {{"publish", "--host", host, "--user", user, "--skip", "sub/a.txt", exe_},
       "--skip takes a bare file name"},
      {{"publish", "--host", host, "--user", user, "--tries", "0", exe_}, "--tries"},
      {{"publish", "--host", host, "--user", user, "--path-style=2", exe_}, "--path-style"},
      {{"publish", "--host", host, "--user", user, "--password", "x", exe_},
       "unknown option --password"},
      {{"publish", "--host", host, "--user", user, "--tls", "--tls", exe_},
       "--tls is given twice"},
      {{"publish", "--host", host, "--user", user, "--tls-fingerprint", pin,
        "--tls-fingerprint=" + pin, exe_},
       "--tls-fingerprint is given twice"},
      {{"publish", "--host", host, "--user", user, "--tls-fingerprint", "AB:CD", exe_},
       "--tls-fingerprint takes the 64 hex digits of a SHA-256 fingerprint"},
      {{"publish", "--host", host, "--user", user}, "MAIN_EXECUTABLE is missing"},
      {{"publish", "--host", host, "--user", user, exe_, exe_},
       "more than one MAIN_EXECUTABLE"},
      // The program's folder instead of its executable: said in English,
      // like every other message of the command line.
      {{"publish", "--host", host, "--user", user, folder_},
       "is a folder; MAIN_EXECUTABLE is the program's main executable file"},
      {{"publish", "--host", host, "--user", user, missing}, "does not exist"},
      {{"publish", "--host", host, "--user", user, "/etc/passwd"},
       "must lie at least two levels below \"/\""},
      {{"publish", "--host", host, "--user", user, exe_}, "TIDE_FTP_PASSWORD", nullptr},

      {{"publish", "--host", host, "--user", user, "--rollout", "101", exe_},
       "--rollout needs a whole number from 0 to 100, not '101'"},
      {{"publish", "--host", host, "--user", user, "--expires", "30", exe_},
       "--expires needs --sign-key (only a signature can expire)"},
      {{"rollout", "--host", host, "--user", user, "Prog", "PROG.MD5", "50%"},
       "tide rollout: PERCENT is a whole number from 0 to 100, not '50%'"},
      {{"rollout", "--host", host, "--user", user, "Prog", "PROG.MD5"},
       "give PROGRAM, AUDITLIST and PERCENT"},
      {{"rollout", "--host", host, "--user", user, "Apps/Prog", "PROG.MD5", "5"},
       "PROGRAM and AUDITLIST are bare names, not paths: 'Apps/Prog'"},
      {{"resign", "--host", host, "--user", user, "--sign-key", "k", "Prog", "PROG.MD5"},
       "tide resign: --expires is missing"},
      {{"resign", "--host", host, "--user", user, "--expires", "3", "Prog", "PROG.MD5"},
       "--sign-key is missing"},

      {{"update", "--bogus"}, "tide update: unknown option --bogus"},
      {{"update", "extra"}, "unexpected argument 'extra'"},
      {{"update", "--ini"}, "--ini needs a value"},
      {{"update", "--ini", "--help"}, "--ini needs a value, not '--help'"},
      {{"update", "--ini", "a", "--ini=b"}, "--ini is given twice"},
      {{"update", "--ini", missing}, "no such configuration file"},
      {{"update", "--dryrun"}, "tide update: unknown option --dryrun (did you mean --dry-run?)"},
      {{"update", "--reprot", "r.json"}, "unknown option --reprot (did you mean --report?)"},
      {{"update", "-x"}, "tide update: unknown option -x\n"},
      {{"update", "-q", "--verbose"}, "--quiet and --verbose exclude each other"},
      {{"update", "--report="}, "--report needs a FILE"},
      {{"update", "--log", folder_ + "no/such/folder/x.log"}, "cannot open the log file"},
      {{"publish", "--hots", host, "--user", user, exe_},
       "tide publish: unknown option --hots (did you mean --host?)"},
      {{"publish", "--host", host, "--user", user, "-q", "-v", exe_},
       "--quiet and --verbose exclude each other"},
      {{"updte"}, "tide: unknown command 'updte' (did you mean 'update'?)"},
      {{"pubilsh"}, "tide: unknown command 'pubilsh' (did you mean 'publish'?)"},

      {{"keygen", "--secret-key", "--public-key", "pub"},
       "tide keygen: --secret-key needs a value, not '--public-key'"},
      {{"keygen", "--secret-key", "a", "--secret-key", "b", "--public-key", "c"},
       "--secret-key is given twice"},
      {{"verify", folder_, "--public-key", "k", "--signature", "--list", "l"},
       "tide verify: --signature needs a value, not '--list'"},
      // A folder where the signature file should be: refused, not a crash.
      {{"verify", folder_, "--public-key", "ed25519:" + pin, "--signature", folder_ + "sub",
        "--list", folder_ + "l"},
       "tide verify: cannot read"},
  };
  for (const Case& c : cases) {
    // Built for the failure trace alone; the program receives the arguments as a vector. They are
    // joined without quotes, so an empty or blank argument shows up in the trace only as extra
    // spaces.
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE("tide" + line);
    const ProgramOutcome result = RunTide(c.args, c.password);
    // Bad usage has the one status 2 in the whole table, whether the fault is an unknown command,
    // a bad value or a missing file.
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The error must not leak into standard output, where a script reading tide's output would
    // take it for a result.
    EXPECT_EQ(result.out, "");
  }
  // One look after the loop covers all rows, since nothing in between deletes files. A list left
  // by any audit or publish of folder_ would still be found.
  EXPECT_FALSE(fs::exists(folder_ + "PROG.MD5"));
  // The row that names /etc/passwd points outside the temporary folder, so its list is looked for
  // separately, under the same naming as PROG.MD5: the name in capitals with .MD5 added.
  EXPECT_FALSE(fs::exists("/etc/PASSWD.MD5"));
  EXPECT_TRUE(fs::is_empty(server_.root()));
}

// The counterpart of the refused command lines: help that was asked for goes to standard output
// with status 0 and leaves standard error empty. It needs no server or folder, hence no fixture.
TEST(CommandLineHelpTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    const char* out;  // part of standard output
  };
  // The second publish row checks a sentence across its line break, so wrapping that help text
  // differently makes the row fail even if the words stay the same.
  const Case cases[] = {
      {{"help"}, "usage: tide COMMAND"},
      {{"help", "help"}, "usage: tide COMMAND"},
      {{"--help"}, "usage: tide COMMAND"},
      {{"help", "audit"}, "usage: tide audit FOLDER"},
      {{"help", "publish"}, "usage: tide publish --host"},
      {{"help", "publish"}, "must lie at least two\nlevels below \"/\""},
      {{"help", "update"}, "usage: tide update"},
      {{"update", "--help"}, "usage: tide update"},
      {{"help", "keygen"}, "usage: tide keygen"},
      {{"help", "verify"}, "usage: tide verify"},
  };
  for (const Case& c : cases) {
    // back() needs at least one argument. A row with empty `args`, as the table of refused command
    // lines has, must not be added here without changing this line.
    SCOPED_TRACE(c.args.back());
    const ProgramOutcome result = RunTide(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
  // "tide help publish" and "tide publish --help" print the same text.
  EXPECT_EQ(RunTide({"help", "publish"}).out, RunTide({"publish", "--help"}).out);

  for (const char* option : {"--version", "-V"}) {
    const ProgramOutcome version = RunTide({option});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so a further line or a missing line end fails, unlike the
    // partial matches above.
    EXPECT_EQ(version.out, std::string("tide ") + TIDE_VERSION + "\n");
  }
  // The one table of exit statuses, in tide's help and the update's; the
  // publish's own, which has no 4 or 5.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"help", "update"}}) {
    SCOPED_TRACE(args.back());
    const std::string help = RunTide(args).out;
    // Each row starts with a line end and two spaces, which ties it to the start of a line in the
    // table. The same words in running text do not count.
    for (const char* row : {"\n  0      every program", "\n  2      bad usage", "\n  3      stopped",
                            "\n  5      a dry run: updates pending", "\n  128+N  interrupted"}) {
      EXPECT_NE(help.find(row), std::string::npos) << row;
    }
  }
  const std::string publish = RunTide({"help", "publish"}).out;
  for (const char* row : {"\n  0      the release published", "\n  1      the connection or an upload",
                          "\n  2      bad usage", "\n  3      stopped", "\n  128+N  interrupted"}) {
    EXPECT_NE(publish.find(row), std::string::npos) << row;
  }
  // The space after the digit makes this match the status 5 itself and not a longer number that
  // begins with 5; the check for 4 works the same way.
  EXPECT_EQ(publish.find("\n  5 "), std::string::npos) << publish;
  EXPECT_EQ(publish.find("\n  4 "), std::string::npos) << publish;
}

// A malformed command line prints the error and one line that points to
// the help, whatever the command.
TEST(CommandLineHelpTest, UsageErrorIsTwoLines) {
  struct Case {
    std::vector<std::string> args;
    // All of standard error, compared for equality. Unlike the `message` of the larger table it
    // must carry the prefix, the pointer to the help and both line ends.
    std::string err;
  };
  // The bundled rows show how letters are reported: in "-nx" the unknown letter is named along
  // with its bundle, "-nqv" gets past -n and fails on the conflict of q and v, and "-nn" counts as
  // the same option given twice.
  const Case cases[] = {
      {{"update", "--dryrun"},
       "tide update: unknown option --dryrun (did you mean --dry-run?)\n"
       "See 'tide help update'.\n"},
      {{"update", "-nx"}, "tide update: unknown option -x (in -nx)\nSee 'tide help update'.\n"},
      {{"update", "-nqv"},
       "tide update: --quiet and --verbose exclude each other\nSee 'tide help update'.\n"},
      {{"update", "-nn"}, "tide update: -n is given twice\nSee 'tide help update'.\n"},
      {{"publish", "--tls=yes"},
       "tide publish: --tls takes no value\nSee 'tide help publish'.\n"},
      {{"audit"}, "tide audit: no FOLDER given\nSee 'tide help audit'.\n"},
      {{"keygen"}, "tide keygen: --secret-key is missing\nSee 'tide help keygen'.\n"},
      {{"updte"}, "tide: unknown command 'updte' (did you mean 'update'?)\nSee 'tide help'.\n"},
      {{"help", "a", "b"}, "tide help: give one COMMAND\nSee 'tide help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramOutcome result = RunTide(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.err);
  }
  // Bundled letters read as the letters one by one; -h among them asks for help.
  EXPECT_EQ(RunTide({"update", "-nh"}).out, RunTide({"update", "--help"}).out);
}

// `text` with each run of spaces and line ends made one space: a synopsis
// wraps differently in tide's list of commands than in the command's help.
std::string Squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only spaces and line ends are folded; a tab would be copied like any other character.
    const bool blank = c == ' ' || c == '\n';
    if (!blank) {
      // Copying a character also ends the current run of blanks, because the next blank then finds
      // something other than a space at the end of `out`.
      out += c;
    } else if (out.empty() || out.back() != ' ') {
      // The test for an empty `out` comes first because back() must not be called on an empty
      // string. It also means that leading blanks become one space rather than none: "\n  audit
      // FOLDER" becomes " audit FOLDER".
      out += ' ';
    }
  }
  return out;
}

// tide's list of commands shows each command with the usage lines of its
// own help, every option included.
TEST(CommandLineHelpTest, ListShowsEachCommandsOwnUsage) {
  // Squeezed once, before the loop, since every command is looked up in the same list.
  const std::string list = Squeeze(RunTide({"help"}).out);
  for (const char* command :
       {"audit", "publish", "update", "keygen", "verify", "rollout", "resign"}) {
    SCOPED_TRACE(command);
    const std::string help = RunTide({"help", command}).out;
    // The usage lines end at the first blank line. Without one, find gives npos and the whole help
    // text is taken.
    const std::string usage = help.substr(0, help.find("\n\n"));
    const std::string prefix = "usage: tide ";
    // An ASSERT, because the substr below relies on the prefix being there and would throw on a
    // text shorter than it. The space after the command keeps a longer name with the same
    // beginning from passing.
    ASSERT_TRUE(usage.starts_with(prefix + command + " ")) << help;
    // The 12 characters of "usage: tide " are cut off and blanks put around the rest, so "usage:
    // tide audit FOLDER" is searched as " audit FOLDER ". The blanks at both ends make the entry
    // match as whole words, so a list entry cut short or with its last word altered is not
    // accepted.
    EXPECT_NE(list.find(Squeeze("\n  " + usage.substr(prefix.size()) + " ")),
              std::string::npos)
        << list;
  }
}

// The man page documents every option that a command's help names, so
// that the two cannot drift apart.
TEST(CommandLineHelpTest, ManPageNamesEveryOptionOfTheHelp) {
  std::string man = test::ReadFileBytes(TIDE_MAN_PAGE);
  // The page's source writes a hyphen as "\-". Erasing the backslash turns "\-\-host" into
  // "--host", the form the help uses. After an erase `at` stands on the hyphen, and the search
  // goes on from there.
  for (size_t at = 0; (at = man.find("\\-", at)) != std::string::npos;) man.erase(at, 1);
  for (const char* command :
       {"audit", "publish", "update", "keygen", "verify", "rollout", "resign"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(man.find(std::string(".B tide ") + command), std::string::npos);
    const std::string help = RunTide({"help", command}).out;
    // Walks through every "--" in the help text, in the usage lines as well as in the prose, so an
    // option mentioned only in a sentence is checked too.
    for (size_t at = 0; (at = help.find("--", at)) != std::string::npos;) {
      size_t end = at + 2;
      // The cast is needed because std::islower is undefined for negative values, which a plain
      // char can hold for non-ASCII bytes. An option ends at the first character that is neither a
      // lower-case letter nor a hyphen: "--dry-run]" yields "--dry-run".
      while (end < help.size() && (std::islower(static_cast<unsigned char>(help[end])) ||
                                   help[end] == '-')) {
        ++end;
      }
      const std::string option = help.substr(at, end - at);
      // A size of 2 is a bare "--" with no name after it. "--name" is exempt, so the man page need
      // not contain it.
      if (option.size() > 2 && option != "--name") {
        EXPECT_NE(man.find(option), std::string::npos) << option;
      }
      // `end` is at least two past `at`, so each round moves forward and the loop ends.
      at = end;
    }
  }
}

// Each command's entry in the man page's SYNOPSIS names every option its
// help lists, in one of its forms.
TEST(CommandLineHelpTest, ManPageSynopsisListsEveryOption) {
  std::string man = test::ReadFileBytes(TIDE_MAN_PAGE);
  for (size_t at = 0; (at = man.find("\\-", at)) != std::string::npos;) man.erase(at, 1);
  // The search is confined to the SYNOPSIS section, so an option described only further down the
  // page does not count as listed.
  const size_t begin = man.find(".SH SYNOPSIS");
  const std::string synopsis = man.substr(begin, man.find(".SH DESCRIPTION") - begin);
  // Matches an option's own line in the help: exactly two spaces, then an optional letter form,
  // then the long form. "  -n, --dry-run" gives "-n, " and "--dry-run"; lines indented further,
  // such as continued descriptions, do not match.
  const std::regex option_line(R"(^  (-[a-zA-Z], )?(--[a-z-]+))");
  for (const char* command :
       {"audit", "publish", "update", "keygen", "verify", "rollout", "resign"}) {
    SCOPED_TRACE(command);
    const size_t start = synopsis.find(std::string(".B tide ") + command);
    ASSERT_NE(start, std::string::npos);
    // An entry runs up to the next ".br". The last one may have none; the count is then larger
    // than what remains, and substr stops at the end of the section.
    const std::string entry = synopsis.substr(start, synopsis.find(".br", start) - start);
    std::istringstream help(RunTide({"help", command}).out);
    for (std::string line; std::getline(help, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, option_line)) continue;
      // The group holds the letter with its comma and space, so "-n, " is cut to "-n". An option
      // without a letter leaves the group unmatched, with length 0.
      const std::string letter = match[1].length() > 0 ? match[1].str().substr(0, 2) : "";
      // Either form is enough, as a synopsis may show just the letter. The check for an empty
      // `letter` is essential: find("") succeeds at position 0, so without it every option that
      // has no letter would count as named.
      const bool named = entry.find(match[2].str()) != std::string::npos ||
                         (!letter.empty() && entry.find(letter) != std::string::npos);
      // An EXPECT rather than an ASSERT, so one run reports all the options missing from an entry,
      // each with the entry's text.
      EXPECT_TRUE(named) << match[0] << "\n" << entry;
    }
  }
  // The servers of a publish, one or several.
  EXPECT_NE(synopsis.find(".IR HOST [: PORT ][, HOST [: PORT ]...]"), std::string::npos);
}

}  // namespace
}  // namespace tide
