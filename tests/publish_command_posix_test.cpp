// `tide publish` as a user runs it: the real binary as a child process,
// against a real pyftpdlib server on loopback, the password in the
// environment. Checks the exit status, the log on stdout and that the
// password appears nowhere.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

// The tests log in with this where they expect a 530 refusal. Being so distinctive, it turns up in
// the output or the log only if the program really wrote it there.
constexpr char kPassword[] = "Pa55-w0rd-never-shown";

using Outcome = test::ProgramOutcome;

// Runs `binary` with `args`, with TIDE_FTP_PASSWORD set to `password` or
// removed.
Outcome RunTide(const std::string& binary, const std::vector<std::string>& args,
                const std::optional<std::string>& password) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProgramOptions options;
  // An entry with "=" sets the variable and the bare name removes it, so a value inherited from
  // the shell that runs the tests has no effect. An empty password still counts as a value and
  // gives a variable that is set but empty.
  options.environment = {password ? "TIDE_FTP_PASSWORD=" + *password
                                  : std::string("TIDE_FTP_PASSWORD")};
  return test::RunProgram(argv, options);
}

class PublishCommandTest : public ::testing::Test {
 protected:
  // Three files, so a run without --skip lists three: the program, one file a level down, and the
  // setup.ini that the first test leaves out. ChangedOnlyAndPause relies on this count.
  void SetUp() override {
    main_executable_ = local_.File("apps/Prog/prog");
    WriteFileBytes(main_executable_, "#!/bin/sh\n");
    WriteFileBytes(local_.File("apps/Prog/sub/a.txt"), "a");
    WriteFileBytes(local_.File("apps/Prog/setup.ini"), "local settings");
  }

  Outcome Publish(std::vector<std::string> extra,
                  const std::optional<std::string>& password,
                  const std::string& binary = TIDE_BINARY) {
    // The blanks around the host are deliberate input: the expected texts below use server_.host()
    // without them, so they match only if the program trims the value.
    std::vector<std::string> args = {"publish", "--host", "  " + server_.host() + " ",
                                     "--user", server_.user()};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome outcome = RunTide(binary, args, password);
    // Done here so that each run made through this helper is searched, whatever its test checks.
    // The password must not be empty: find("") returns 0, not npos, and both checks would fail.
    if (password) {
      EXPECT_EQ(outcome.out.find(*password), std::string::npos) << outcome.out;
      EXPECT_EQ(outcome.err.find(*password), std::string::npos) << outcome.err;
    }
    return outcome;
  }

  PyFtpServer server_;
  ScopedTempDir local_;
  std::string main_executable_;
};

TEST_F(PublishCommandTest, PublishesTheFolderAndPrintsTheEntry) {
  const Outcome result = Publish({"--skip", "setup.ini", main_executable_}, server_.password());

  EXPECT_EQ(result.status, 0) << result.err;
  const std::string folder = local_.File("apps/Prog/");
  // The leading "\n" pins install_directory_N to the start of a line and the closing "\n\n" pins
  // the blank line after the block. The password line must end right after "=", although a
  // password was given.
  EXPECT_NE(result.out.find("\ninstall_directory_N =" + folder + "\n"
                            "program_name_N =prog\n"
                            "check_file_N =PROG.MD5\n"
                            "skip_file_N =setup.ini\n"
                            "ftp_server_N =" + server_.host() + "\n"
                            "ftp_user_N =" + server_.user() + "\n"
                            "ftp_password_N =\n\n"),
            std::string::npos)
      << result.out;
  // The text stops at the bracket because the position of a.txt in the list, and so its number, is
  // not fixed here.
  EXPECT_NE(result.out.find("/Prog/sub/a.txt\t上傳 ("), std::string::npos);
  EXPECT_TRUE(result.out.ends_with("所有程式上傳完成 !!!\n\n")) << result.out;
  EXPECT_EQ(server_.GetFile("Prog/sub/a.txt"), "a");
  EXPECT_EQ(server_.GetFile("Prog/prog"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(server_.root() + "/Prog/setup.ini"));
  EXPECT_TRUE(fs::exists(server_.root() + "/Prog/PROG.MD5"));
  // The list is written beside the program, uploaded and then deleted locally, so after a good run
  // it exists on the server alone.
  EXPECT_FALSE(fs::exists(folder + "PROG.MD5"));
}

// The log keeps its one line; standard error tells why.
TEST_F(PublishCommandTest, WrongPasswordFailsTheConnection) {
  const Outcome result = Publish({main_executable_}, kPassword);

  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("FTP 主機 " + server_.host() + " 連線失敗\n"))
      << result.out;
  // Only the start is compared: what follows the 530 reply code is the server's own wording.
  // Status 1 marks a run that failed, as against 2 for a refused option.
  EXPECT_TRUE(result.err.starts_with("tide publish: connection to " + server_.host() +
                                     " failed: 530 "))
      << result.err;
}

// A folder holding a file that cannot be read is not published: the log
// names the file and what failed, and no connection is blamed.
TEST_F(PublishCommandTest, UnreadableFileIsNamedAndNothingIsPublished) {
  const std::string fifo = local_.File("apps/Prog/sub/fifo");
  // A FIFO is turned down for its type, which also holds when the tests run as root, where a file
  // mode of 000 would not stop the read. Opening it to read would block, since nothing writes to
  // it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const Outcome result = Publish({main_executable_}, server_.password());

  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("Cannot read file '" + fifo + "': not a regular file\n"),
            std::string::npos)
      << result.out;
  // The log closes with the same line as after a refused login, so the line before it and standard
  // error are what tell the two cases apart.
  EXPECT_TRUE(result.out.ends_with("FTP 主機 " + server_.host() + " 連線失敗\n")) << result.out;
  EXPECT_EQ(result.err, "tide publish: Cannot read file '" + fifo + "': not a regular file\n");
  EXPECT_FALSE(fs::exists(server_.root() + "/Prog"));
}

// download_try_count comes from TIDE_PULL.INI beside the executable.
TEST_F(PublishCommandTest, FailedUploadTriedAsOftenAsTheIniSays) {
  ScopedTempDir install;
  const std::string binary = install.File("tide");
  // The settings are looked up beside the running executable, so a copy in its own folder gets an
  // INI file without touching the folder of the built binary.
  fs::copy_file(TIDE_BINARY, binary);
  WriteFileBytes(install.File("TIDE_PULL.INI"), "[SETUPS]\r\ndownload_try_count=2\r\n");
  // A folder at the file's remote path makes the server refuse each attempt to store a.txt, while
  // the other files still go up.
  server_.MakeDir("Prog/sub/a.txt");

  const Outcome result = Publish({main_executable_}, server_.password(), binary);

  EXPECT_EQ(result.status, 1);
  const std::string failed = "\n上傳 a.txt 失敗\n";
  // Exactly two hits are wanted, one for each try. Searching again from first + 1 also finds a
  // failure line that directly follows another, where the two share one newline.
  const size_t first = result.out.find(failed);
  ASSERT_NE(first, std::string::npos) << result.out;
  const size_t second = result.out.find(failed, first + 1);
  ASSERT_NE(second, std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(failed, second + 1), std::string::npos) << result.out;
  // A file given up on does not stop the run: the log still ends with the completion line, and the
  // exit status alone turns to 1.
  EXPECT_TRUE(result.out.ends_with("所有程式上傳完成 !!!\n\n"));
}

// A second publish with --changed-only sends the one file that changed;
// --pause takes only whole numbers of 0 or more.
TEST_F(PublishCommandTest, ChangedOnlyAndPause) {
  // The full publish leaves the list on the server that the second run compares against, hence
  // ASSERT. It also covers "--pause 0" as two arguments, where the next run uses the "=" form.
  ASSERT_EQ(Publish({"--pause", "0", main_executable_}, server_.password()).status, 0);
  WriteFileBytes(local_.File("apps/Prog/sub/a.txt"), "a, second version");
  const std::string report = local_.File("report.json");

  const Outcome result = Publish({"--changed-only", "--pause=0", "--report", report,
                                  main_executable_}, server_.password());

  EXPECT_EQ(result.status, 0) << result.err;
  // Of the three files prog and setup.ini are unchanged and a.txt differs, giving 2 and 1. The
  // counter reads (1/1) because it counts the files sent, not the files listed.
  EXPECT_NE(result.out.find("\n變更主機端目錄至 Prog\n主機端已有相同檔案 2 個,上傳 1 個\n"
                            "/Prog/sub/a.txt\t上傳 (1/1)\n所有程式上傳完成 !!!\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(server_.GetFile("Prog/sub/a.txt"), "a, second version");
  EXPECT_EQ(nlohmann::json::parse(ReadFileBytes(report))["unchanged"], 2);
  // Joined by "=", the values "-1" and "" reach the option as its value, and "-1" cannot pass for
  // an option of its own.
  for (const char* bad : {"-1", "x", "", "1.5"}) {
    const Outcome refused =
        Publish({"--pause=" + std::string(bad), main_executable_}, server_.password());
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("--pause needs a whole number of 0 or more"), std::string::npos)
        << refused.err;
  }
}

TEST_F(PublishCommandTest, HelpExplainsThePassword) {
  // Calls RunTide directly, because Publish would add a host and a user; help has to work with
  // neither, and with no password set.
  const Outcome result = RunTide(TIDE_BINARY, {"publish", "--help"}, std::nullopt);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("TIDE_FTP_PASSWORD"), std::string::npos);
}

// The report of a publish run, valid against the schema in docs/; the
// dialogue of -v, the password masked; the log file with its times.
TEST_F(PublishCommandTest, ReportVerboseAndLog) {
  struct Case {
    const char* name;
    std::string password;
    bool break_upload;  // a folder on the server where sub/a.txt goes
    std::string report;
    int status;
    const char* outcome;
  };
  const std::string report_file = local_.File("report.json");
  // All three runs write to this one file and it is read after the last, so the checks for the
  // refused login, the first case, also show that later runs append.
  const std::string log = local_.File("publish.log");
  const Case cases[] = {
      {"refused login", kPassword, false, "-", 1, "connect-failed"},
      {"an upload failed", server_.password(), true, "-", 1, "partly-published"},
      {"published", server_.password(), false, report_file, 0, "published"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.break_upload) {
      server_.MakeDir("Prog/sub/a.txt");
    } else {
      // Clears the folder the case before put there, so the last case can store the file. A path
      // that does not exist is no error for remove_all.
      fs::remove_all(server_.root() + "/Prog/sub/a.txt");
    }
    const Outcome result =
        Publish({"-v", "--report", c.report, "--log", log, main_executable_}, c.password);
    ASSERT_EQ(result.status, c.status) << result.err;
    // With "-" the whole of stdout has to be the report: a log line mixed into it would make the
    // parse below throw.
    const std::string document = c.report == "-" ? result.out : ReadFileBytes(report_file);
    ScopedTempDir dir;
    WriteFileBytes(dir.File("r.json"), document);
    const Outcome check = test::RunProgram(
        {"/usr/bin/python3", "-c",
         "import json, sys, jsonschema\n"
         "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))\n",
         dir.File("r.json"), std::string(TIDE_SOURCE_DIR) + "/docs/run-report.schema.json"});
    EXPECT_EQ(check.status, 0) << check.err;
    const nlohmann::json json = nlohmann::json::parse(document);
    EXPECT_EQ(json["command"], "publish");
    EXPECT_EQ(json["outcome"], c.outcome);
    EXPECT_EQ(json["server"], server_.host());
    EXPECT_EQ(json["exit_status"], c.status);
    EXPECT_EQ(json["signed"], false);
    const nlohmann::json a_txt = {{"name", "/Prog/sub/a.txt"}, {"size", 1}};
    const nlohmann::json& where = c.break_upload ? json["failed"] : json["uploaded"];
    // Worked through the cases: the refused login expects a.txt missing from "uploaded", the
    // failed upload expects it in "failed", and the good run expects it in "uploaded". Its size is
    // 1 because SetUp wrote "a".
    EXPECT_EQ(c.status == 0 || c.break_upload,
              std::find(where.begin(), where.end(), a_txt) != where.end())
        << document;
    // Holds for the refused login too, since PASS is sent before the server can answer 530.
    EXPECT_NE(result.err.find("> PASS ****\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("> USER " + server_.user() + "\n"), std::string::npos);
  }
  const std::string logged = ReadFileBytes(log);
  EXPECT_NE(logged.find(" [prog] FTP 主機 " + server_.host() + " 連線失敗\n"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" [prog] connection to " + server_.host() + " failed: 530"),
            std::string::npos);
  EXPECT_EQ(logged.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace tide
