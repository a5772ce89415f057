/*
 * Runs the option parser, the word suggestion and the check of a server's host form over sample
 * input and compares values and messages. Two tests are tables in which a null error marks good
 * input. The host table matches a part of each message, while the parser table fixes the whole
 * text, so rewording a parser message means changing its row too.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

namespace tide::cli {
namespace {

TEST(HostFormErrorTest, FormsTheClientReads) {
  struct Case {
    const char* host;
    const char* error;  // part of the message; null when the form is good
  };
  // The port rows sit on the edges of the range: 65535 passes while 0 and 65536 fail. The
  // twenty-digit port exceeds 64 bits, so a conversion that wrapped round could not go unnoticed
  // as a plain large number would.
  const Case cases[] = {
      {"ftp.example.org", nullptr},
      {"127.0.0.1:2121", nullptr},
      {"127.0.0.1:021", nullptr},
      {"[::1]", nullptr},
      {"[::1]:65535", nullptr},
      {"::1", nullptr},  // a bare IPv6 address takes port 21
      {"host:0", "invalid port"},
      {"host:65536", "invalid port"},
      {"host:99999999999999999999", "invalid port"},
      {"host:", "invalid port"},
      {"host:21x", "invalid port"},
      {"host:-1", "invalid port"},
      {"[::1]:", "invalid port"},
      {"[::1", "lacks the closing ']'"},
      {"[::1]21", "after ']'"},
      {":21", "names no host"},
      {"[]:21", "names no host"},
      {"fe80::1%eth0", nullptr},
      {"[fe80::1%eth0]:2121", nullptr},
      // What curl and lftp users type is refused with the form we take.
      {"ftp://ftp.example.org", "is a URL: give the server alone"},
      {"ftp://ftp.example.org:2121/", "is a URL"},
      {"ftps://ftp.example.org", "--tls"},
      {"ftp://user@ftp.example.org", "--user USER"},
      {"user@ftp.example.org", "holds a login"},
      {"user@ftp.example.org:21", "holds a login"},
      {"ftp.example.org/pub", "'/'"},
      {"ftp example.org", "a blank"},
      {"host:21:22", "neither NAME[:PORT] nor an IPv6 address"},
      {"[host]:21", "neither NAME[:PORT] nor an IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<std::string> error = HostFormError(c.host);
    if (c.error == nullptr) {
      // The message is streamed only when the expectation fails, which is exactly when error holds
      // one to dereference.
      EXPECT_FALSE(error) << *error;
    } else {
      // An ASSERT, since the next line dereferences error. A failure here ends the whole test,
      // leaving the later rows unchecked.
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    }
  }
}

TEST(OptionParserTest, ValuesListsFlagsAndOperands) {
  std::optional<std::string> host;
  std::vector<std::string> skip;
  bool verbose = false;
  OptionParser parser;
  parser.Value("--host", &host);
  parser.List("--skip", &skip);
  parser.Flag("--verbose", &verbose);
  std::vector<std::string> operands;
  // Starts as true to show that Parse resets it.
  bool help = true;
  // "--skip=--y" and "--host=--odd" show that an attached value may start with dashes. The words
  // after "--" must stay operands: read as options, the second --host would be refused as a
  // repeat.
  const auto error = parser.Parse({"a", "--skip", "x", "-", "--skip=--y", "--verbose",
                                   "--host=--odd", "--", "--host", "-h"},
                                  &operands, &help);
  EXPECT_FALSE(error) << *error;
  EXPECT_FALSE(help);
  EXPECT_EQ(host, "--odd");
  EXPECT_EQ(skip, (std::vector<std::string>{"x", "--y"}));
  EXPECT_TRUE(verbose);
  EXPECT_EQ(operands, (std::vector<std::string>{"a", "-", "--host", "-h"}));
}

TEST(OptionParserTest, OneLetterFormsAndSuggestions) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // the whole message; null when well formed
  };
  // "--hots" is one swap from "--host", and "--dryrun" lacks one dash. "--rep=x" is cut at the '='
  // first, then matches as the beginning of "--report". "--bogus" has five letters, so one edit is
  // allowed, and no declared name is that close.
  const Case cases[] = {
      {{"-n", "-r", "out.json"}, nullptr},
      {{"--dry-run", "-n"}, "-n is given twice"},
      {{"-x"}, "unknown option -x"},
      {{"-nrout.json"}, nullptr},  // bundled, as getopt reads them
      {{"-nn"}, "-n is given twice"},
      {{"-nx"}, "unknown option -x (in -nx)"},
      {{"-rout.json", "-n"}, nullptr},
      {{"-nr", "out.json"}, nullptr},
      {{"-nr"}, "-r needs a value"},
      {{"--hots", "h"}, "unknown option --hots (did you mean --host?)"},
      {{"--dryrun"}, "unknown option --dryrun (did you mean --dry-run?)"},
      {{"--rep=x"}, "unknown option --rep (did you mean --report?)"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The targets are new for each row, because a value left from the row before would be reported
    // as given twice.
    std::optional<std::string> host, report;
    bool dry_run = false;
    OptionParser parser;
    parser.Value("--host", &host);
    parser.Value("--report", &report, 'r');
    parser.Flag("--dry-run", &dry_run, 'n');
    std::vector<std::string> operands;
    bool help = false;
    const std::optional<std::string> error = parser.Parse(c.args, &operands, &help);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << *error;
      // Each well-formed row gives both -n and -r out.json, so the same two checks fit them all.
      EXPECT_TRUE(dry_run);
      EXPECT_EQ(report, "out.json");
    } else {
      EXPECT_EQ(error.value_or("(none)"), c.error);
    }
  }
}

TEST(NearestWordTest, SuggestsOnlyWhatIsNear) {
  const std::vector<std::string> commands = {"audit", "publish", "update", "keygen", "verify"};
  EXPECT_EQ(NearestWord("updte", commands), "update");
  EXPECT_EQ(NearestWord("pubilsh", commands), "publish");
  // Three edits from "update", beyond the limit of 1, but accepted as its first three letters.
  EXPECT_EQ(NearestWord("upd", commands), "update");
  // Two edits from "verify" (y to i, then a y added), while five letters allow only one.
  EXPECT_EQ(NearestWord("veryf", commands), std::nullopt);
  EXPECT_EQ(NearestWord("x", commands), std::nullopt);
  EXPECT_EQ(NearestWord("", commands), std::nullopt);
}

}  // namespace
}  // namespace tide::cli
