// `tide update` as a user runs it: the real binary, a real INI file, a real
// pyftpdlib server on loopback and a real program that it stops and starts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/platform/fs.h"
#include "common/release/audit_list.h"
#include "common/release/working_names.h"
#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/unused_port.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::ScopedTempDir;
using test::WriteFileBytes;

using Result = test::ProgramOutcome;

// Runs `tide update ARGS` with stdout and stderr caught.
Result RunTideUpdate(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TIDE_EXECUTABLE, "update"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunProgram(argv);
}

class TideUpdateRunTest : public ::testing::Test {
 protected:
  TideUpdateRunTest()
      : install_(base_.File("Apps/Prog/")),
        program_("tidecli" + std::to_string(getpid()) + ".sh"),
        marker_(base_.File("started")) {
    // The program leaves a mark when the updater starts it again.
    WriteFileBytes(install_ + program_, "#!/bin/sh\necho started > " + marker_ + "\n");
    fs::permissions(install_ + program_, fs::perms(0755));
    std::ostringstream list;
    GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
    server_.PutFile("Prog/" + program_, ReadFileBytes(install_ + program_));
    server_.PutFile("Prog/PROG.MD5", list.str());
  }

  std::string WriteIni(const std::string& server) {
    return WriteIni(server, server_.password());
  }
  std::string WriteIni(const std::string& server, const std::string& password) {
    const std::string ini = base_.File("TIDE_PULL.INI");
    WriteFileBytes(ini, "[SETUPS]\nprocess_ok_wait=60000\n[Tide_Pull]\n"
                        "install_directory_0=" + install_ + "\n"
                        "program_name_0=" + program_ + "\n"
                        "check_file_0=PROG.MD5\n"
                        "ftp_server_0=" + server + "\n"
                        "ftp_user_0=" + server_.user() + "\n"
                        "ftp_password_0=" + password + "\n");
    return ini;
  }

  bool ProgramStarted() const {
    for (int i = 0; i < 200 && !fs::exists(marker_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(marker_);
  }

  ScopedTempDir base_;
  PyFtpServer server_;
  const std::string install_;
  const std::string program_;
  const std::string marker_;
};

TEST_F(TideUpdateRunTest, UpToDateProgramExitsZeroAndIsStartedAgain) {
  const Result result = RunTideUpdate({"--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "\n"
                        "終止 " + program_ + " 執行中 ...\n"
                        "產生 local_PROG.MD5 稽核列表\n"
                        "連接 FTP Server " + server_.host() + "\n"
                        "變更主機端目錄至 Prog\n"
                        "取得 PROG.MD5 稽核列表\n"
                        "稽核簽章中 ...\n"
                        "簽章吻合,無需更新 ...\n"
                        "啟動 " + program_ + " 執行中 ...\n"
                        "所有程式更新完成 !!!\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ProgramStarted());
}

// The log keeps the one failure line; standard error tells why, then
// counts what was abandoned.
TEST_F(TideUpdateRunTest, ConnectionFailureTellsWhyAndExitsOne) {
  struct Case {
    std::string server;
    std::string password;
    const char* reason;
  };
  const std::string refused = "127.0.0.1:" + std::to_string(test::UnusedPort());
  const Case cases[] = {
      {refused, server_.password(), "refused"},
      {server_.host(), "wrong", ": 530 "},
      {"127.0.0.1:99999", server_.password(), "Invalid host: invalid port"},
      {"[::1", server_.password(), "Invalid host: '[::1' lacks the closing ']'"},
      // A comment pasted after the name never reaches the resolver.
      {"ftp.example.org (or mirrors: a", server_.password(), "'ftp.example.org (or mirrors: a' "
       "is no host name: a blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const Result result = RunTideUpdate({"--ini", WriteIni(c.server, c.password)});

    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("\nFTP Server " + c.server +
                              " 連線失敗\n所有程式更新完成 !!!\n"),
              std::string::npos)
        << result.out;
    const std::string why = "tide update: connection to " + c.server + " failed: ";
    EXPECT_TRUE(result.err.starts_with(why)) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\ntide update: 1 program(s) abandoned"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("wrong"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(install_ + "local_PROG.MD5"));
  }
}

// A file no run can read is named and left out; the run goes on to its end.
TEST_F(TideUpdateRunTest, UnreadableInstalledFileIsNamedAndTheRunGoesOn) {
  // Not even root can read this file from its start (EIO).
  fs::create_symlink("/proc/self/mem", install_ + "unreadable");
  const Result result = RunTideUpdate({"--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("產生 local_PROG.MD5 稽核列表\n無法讀取 " + install_ +
                            "unreadable,不列入 local_PROG.MD5 稽核列表\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("啟動 " + program_ + " 執行中 ..."), std::string::npos) << result.out;
  EXPECT_FALSE(fs::exists(install_ + "local_PROG.MD5"));
}

// A stop names what was being done and to what: the slot, and the command
// the server refused with its path.
TEST_F(TideUpdateRunTest, StopByTheServerNamesTheCommandAndItsPath) {
  WriteFileBytes(base_.File("release/sub/new.txt"), "new");
  std::ostringstream extra;
  GetFileList(base_.File("release/"), {}, extra);
  std::string line = extra.str();
  line.replace(0, base_.File("release/").size(), install_);
  server_.PutFile("Prog/PROG.MD5", server_.GetFile("Prog/PROG.MD5") + line);
  const std::string report = base_.File("report.json");
  const Result result = RunTideUpdate({"--report", report, "--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 3) << result.err;
  // The remote root ("/") comes before the path the list gives ("/Prog/sub/").
  const std::string why = "stopped while updating " + program_ + " from " + server_.host() +
                          ": CWD //Prog/sub/ failed: 550 ";
  EXPECT_NE(result.err.find("tide update: " + why), std::string::npos) << result.err;
  EXPECT_TRUE(nlohmann::json::parse(ReadFileBytes(report))["stopped_by"]
                  .get<std::string>()
                  .starts_with(why));
}

// The new release holds one more file than the installed one, so an update
// has one file to download.
class TideUpdateOptionsTest : public TideUpdateRunTest {
 protected:
  static constexpr int kDataSize = 3000;

  void PublishOneMoreFile() {
    WriteFileBytes(install_ + "data.txt", std::string(kDataSize, 'd'));
    std::ostringstream list;
    GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
    server_.PutFile("Prog/data.txt", ReadFileBytes(install_ + "data.txt"));
    server_.PutFile("Prog/PROG.MD5", list.str());
    fs::remove(install_ + "data.txt");
  }

  // Slot 0 as WriteIni writes it; slot 1 the same program, refused at login.
  std::string WriteTwoSlotIni() {
    const std::string ini = WriteIni(server_.host());
    std::ofstream(ini, std::ios::app) << "install_directory_1=" + install_ + "\n"
                                         "program_name_1=other\n"
                                         "check_file_1=PROG.MD5\n"
                                         "ftp_server_1=" + server_.host() + "\n"
                                         "ftp_user_1=" + server_.user() + "\n"
                                         "ftp_password_1=wrong\n";
    return ini;
  }

  // Checks `document` against the schema kept in docs/.
  static std::string SchemaErrors(const std::string& document) {
    ScopedTempDir dir;
    WriteFileBytes(dir.File("report.json"), document);
    const Result check = test::RunProgram(
        {"/usr/bin/python3", "-c",
         "import json, sys, jsonschema\n"
         "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))\n",
         dir.File("report.json"), std::string(TIDE_SOURCE_DIR) + "/docs/run-report.schema.json"});
    return check.status == 0 ? "" : check.out + check.err;
  }
};

// The dry run's exit status tells up to date from pending from failed, and
// it neither stops nor starts the program nor writes in its folder.
TEST_F(TideUpdateOptionsTest, DryRunTellsUpToDateFromPendingFromFailed) {
  struct Case {
    const char* name;
    const char* option;
    bool pending;
    std::string password;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const std::string size = std::to_string(kDataSize);
  const Case cases[] = {
      {"up to date", "-n", false, server_.password(), 0, program_ + " (" + server_.host() +
       "): up to date\ndry run: 0 program(s) to update, 0 file(s), 0 bytes", ""},
      {"pending", "--dry-run", true, server_.password(), 5,
       "): 1 file(s) to download, " + size + " bytes\n  download /Prog/data.txt (" + size +
       " bytes)\ndry run: 1 program(s) to update, 1 file(s), " + size + " bytes", ""},
      {"not checked", "-n", true, "wrong", 1, "dry run: 0 program(s)",
       ": not checked (abandoned at connect)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pending) PublishOneMoreFile();
    const Result result = RunTideUpdate({c.option, "--ini", WriteIni(server_.host(), c.password)});

    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("終止"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("啟動"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 1)
        << "only the program stays in its folder";
  }
}

// Lists that differ with nothing to download (files the program wrote into
// its own folder, or the same lines in another order) leave the client up to
// date: the dry run exits 0, the update reports "up-to-date", and both name
// the installed files the release does not hold, at most 20, with a count.
TEST_F(TideUpdateOptionsTest, NothingToDownloadIsUpToDateAndNamesLocalOnlyFiles) {
  PublishOneMoreFile();
  WriteFileBytes(install_ + "data.txt", std::string(kDataSize, 'd'));
  std::vector<std::string> published;
  std::istringstream lines(server_.GetFile("Prog/PROG.MD5"));
  for (std::string line; std::getline(lines, line);) published.push_back(line + "\n");
  struct Case {
    const char* name;
    int extra_files;
    bool reversed;
  };
  const Case cases[] = {{"one extra file", 1, false},
                        {"22 extra files", 22, false},
                        {"the list in another order", 0, true}};
  const std::string report = base_.File("report.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(install_)) {
      if (entry.path().filename().string().starts_with("app")) fs::remove(entry.path());
    }
    for (int i = 0; i < c.extra_files; ++i) {
      WriteFileBytes(install_ + "app" + std::to_string(100 + i) + ".ini", "x");
    }
    std::string list;
    for (size_t i = 0; i < published.size(); ++i) {
      list += published[c.reversed ? published.size() - 1 - i : i];
    }
    server_.PutFile("Prog/PROG.MD5", list);
    for (const char* dry : {"-n", ""}) {
      SCOPED_TRACE(dry);
      std::vector<std::string> args = {"--report", report, "--ini", WriteIni(server_.host())};
      if (*dry != 0) args.push_back(dry);
      const Result result = RunTideUpdate(args);
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      const std::string document = ReadFileBytes(report);
      EXPECT_EQ(SchemaErrors(document), "");
      const nlohmann::json slot = nlohmann::json::parse(document)["slots"][0];
      EXPECT_EQ(slot["outcome"], "up-to-date");
      EXPECT_EQ(slot["updated"], nlohmann::json::array());
      EXPECT_EQ(slot["local_only_count"], c.extra_files);
      ASSERT_EQ(slot["local_only"].size(), static_cast<size_t>(std::min(c.extra_files, 20)));
      for (const auto& name : slot["local_only"]) {
        EXPECT_TRUE(name.get<std::string>().starts_with("/Prog/app")) << name;
      }
      if (*dry != 0) {
        EXPECT_NE(result.out.find("): up to date\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("dry run: 0 program(s) to update"), std::string::npos);
        if (c.extra_files == 22) {
          EXPECT_NE(result.out.find("  22 installed file(s) not in the published list:\n"
                                    "    /Prog/app"),
                    std::string::npos) << result.out;
          EXPECT_NE(result.out.find("    and 2 more, not named above\n"), std::string::npos)
              << result.out;
        }
      }
    }
  }
}

// A run refused before it began (exit status 2) replaces the last run's
// report with its own, which says why; one that cannot be written is told.
TEST_F(TideUpdateOptionsTest, RefusedRunStillReplacesTheReport) {
  const std::string report = base_.File("report.json");
  const std::string ini = WriteIni(server_.host());
  fs::create_directories(base_.File("folder.INI"));
  fs::create_symlink("/proc/self/mem", base_.File("mem.INI"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* why;  // a part of usage_error
  };
  const Case cases[] = {
      {"missing INI", {"update", "--report", report, "--ini", base_.File("none.INI")},
       "no such configuration file"},
      {"INI a folder", {"update", "--report", report, "--ini", base_.File("folder.INI")},
       "no such configuration file"},
      {"unreadable INI", {"update", "--report=" + report, "--ini", base_.File("mem.INI")},
       "cannot read the configuration file"},
      {"bad option after --report", {"update", "--report", report, "--dryrun"},
       "unknown option --dryrun"},
      {"bad option before --report", {"update", "-x", "--report", report}, "unknown option -x"},
      {"log a folder", {"update", "--report", report, "--log", base_.path(), "--ini", ini},
       "cannot open the log file"},
      {"publish, bad option", {"publish", "--host", server_.host(), "--user", "u", "--tries", "0", "--report", report},
       "--tries needs a whole number"},
      {"publish, no such file",
       {"publish", "--host", server_.host(), "--user", "u", "--report", report, "nothing"},
       "'nothing' does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(report, "the last run's report");
    std::vector<std::string> argv = {TIDE_EXECUTABLE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result result = test::RunProgram(argv);
    ASSERT_EQ(result.status, 2) << result.err;
    const std::string document = ReadFileBytes(report);
    EXPECT_EQ(SchemaErrors(document), "");
    const nlohmann::json json = nlohmann::json::parse(document, nullptr, false);
    EXPECT_EQ(json["exit_status"], 2) << document;
    EXPECT_NE(json["usage_error"].get<std::string>().find(c.why), std::string::npos)
        << document;
    EXPECT_EQ(json["stopped_by"], nullptr);
    EXPECT_EQ(json["command"], c.args[0]);
  }
  // Nowhere to write it: told, and the status stays 2.
  const Result result = RunTideUpdate({"--report", base_.File("no/such/report.json"), "-x"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("tide update: cannot write the report "), std::string::npos)
      << result.err;
}

// One report per run, valid against the schema in docs/, to a file or to
// standard output (the log lines then on standard error); for a dry run too.
TEST_F(TideUpdateOptionsTest, ReportTellsEachSlotAndFitsTheSchema) {
  PublishOneMoreFile();
  const std::string report = base_.File("report.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* first_outcome;
  };
  const std::string ini = WriteTwoSlotIni();
  const Case cases[] = {
      {"dry run to stdout", {"-n", "--report", "-", "--ini", ini}, 1, "pending"},
      {"update to a file", {"--report", report, "--ini", ini}, 1, "updated"},
      {"up to date, again to stdout", {"--report=-", "--ini", ini}, 1, "up-to-date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = RunTideUpdate(c.args);
    ASSERT_EQ(result.status, c.status) << result.err;
    const bool to_file = c.args[1] == report;
    const std::string document = to_file ? ReadFileBytes(report) : result.out;
    EXPECT_EQ(SchemaErrors(document), "");
    if (!to_file) {
      EXPECT_NE(result.err.find("所有程式更新完成 !!!\n"), std::string::npos);
    }
    const nlohmann::json json = nlohmann::json::parse(document);
    EXPECT_EQ(json["command"], "update");
    EXPECT_EQ(json["exit_status"], c.status);
    EXPECT_EQ(json["tide_version"], TIDE_VERSION);
    ASSERT_EQ(json["slots"].size(), 2u);
    const nlohmann::json& first = json["slots"][0];
    EXPECT_EQ(first["program"], program_);
    EXPECT_EQ(first["server"], server_.host());
    EXPECT_EQ(first["outcome"], c.first_outcome);
    EXPECT_EQ(first["verified"], false);
    if (std::string(c.first_outcome) == "updated") {
      EXPECT_EQ(first["updated"],
                nlohmann::json::parse(
                R"([{"name": "/Prog/data.txt", "size": 3000, "way": "file", "bytes": 3000}])"));
      EXPECT_GE(first["bytes"].get<int64_t>(), kDataSize);
    }
    if (std::string(c.first_outcome) == "pending") {
      EXPECT_EQ(first["pending"][0]["name"], "/Prog/data.txt");
    }
    const nlohmann::json& second = json["slots"][1];
    EXPECT_EQ(second["program"], "other");
    EXPECT_EQ(second["outcome"], "abandoned");
    EXPECT_EQ(second["abandoned_at"], "connect");
  }
  EXPECT_EQ(ReadFileBytes(install_ + "data.txt"), std::string(kDataSize, 'd'));
}

// Each run appends its lines, every one with its local time and program,
// and the reasons that otherwise reach only standard error.
TEST_F(TideUpdateOptionsTest, LogFileGetsTimedLinesOfEveryRun) {
  const std::string log = base_.File("logs/tide.log");
  fs::create_directories(base_.File("logs"));
  const std::string ini = WriteTwoSlotIni();
  for (int run = 0; run < 2; ++run) {
    const Result result = RunTideUpdate({"--log", log, "-q", "--ini", ini});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
  std::istringstream lines(ReadFileBytes(log));
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[([^\]]*)\] (.*))");
  int closings = 0;
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    seen.insert(match[1].str() + "|" + match[2].str());
    if (match[2] == "所有程式更新完成 !!!") ++closings;
  }
  EXPECT_EQ(closings, 2);
  EXPECT_TRUE(seen.contains(program_ + "|啟動 " + program_ + " 執行中 ..."));
  EXPECT_TRUE(seen.contains("other|FTP Server " + server_.host() + " 連線失敗"));
  bool reason = false;
  for (const std::string& entry : seen) {
    reason = reason || (entry.starts_with("other|connection to " + server_.host() +
                                          " failed: 530"));
  }
  EXPECT_TRUE(reason);
  EXPECT_TRUE(seen.contains("other|1 program(s) abandoned, 0 file(s) not updated"));
}

// A log that loses its lines (a full disk) is a failure of the run: told on
// standard error, even when quiet, and a success becomes exit status 3.
TEST_F(TideUpdateOptionsTest, LogThatCannotBeWrittenFailsTheRun) {
  const std::string report = base_.File("report.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool two_slots;  // the second abandoned
    int status;
  };
  const Case cases[] = {
      {"update", {"-q"}, false, 3},
      {"dry run", {"-n", "--report", report}, false, 3},
      {"a slot abandoned already", {"--report", report}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--log", "/dev/full", "--ini",
                                     c.two_slots ? WriteTwoSlotIni() : WriteIni(server_.host())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = RunTideUpdate(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find("tide update: cannot write the log file /dev/full: "
                              "No space left on device ("),
              std::string::npos)
        << result.err;
    if (c.args.back() != report) continue;
    const nlohmann::json json = nlohmann::json::parse(ReadFileBytes(report));
    EXPECT_EQ(json["exit_status"], c.status);
    if (c.status == 3) {
      EXPECT_TRUE(json["stopped_by"].get<std::string>().starts_with(
          "cannot write the log file /dev/full"));
    }
  }
}

// Neither --report nor --log is written through a link planted at its name:
// the report replaces the link with a file of its own (made beside it, then
// renamed into place), the log refuses it; a link's target is neither
// written nor created.
TEST_F(TideUpdateOptionsTest, ReportAndLogNeverFollowALinkAtTheirName) {
  const std::string ini = WriteIni(server_.host());
  const std::string victim = base_.File("victim");
  const std::string place = base_.File("out/");
  struct Case {
    const char* name;
    const char* option;
    bool dangling;
  };
  const Case cases[] = {{"report, link to a file", "--report", false},
                        {"report, dangling link", "--report", true},
                        {"log, link to a file", "--log", false},
                        {"log, dangling link", "--log", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(place);
    fs::create_directories(place);
    fs::remove(victim);
    if (!c.dangling) WriteFileBytes(victim, "precious\n");
    fs::create_symlink(victim, place + "name");
    const Result result = RunTideUpdate({c.option, place + "name", "--ini", ini});

    if (c.dangling) {
      EXPECT_FALSE(fs::exists(victim));
    } else {
      EXPECT_EQ(ReadFileBytes(victim), "precious\n");
    }
    if (std::string(c.option) == "--report") {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place + "name")));
      EXPECT_EQ(SchemaErrors(ReadFileBytes(place + "name")), "");
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_NE(result.err.find("cannot open the log file " + place + "name: it is a "
                                "symbolic link"),
                std::string::npos) << result.err;
      EXPECT_TRUE(fs::is_symlink(place + "name"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(place), fs::directory_iterator()), 1)
        << "nothing is left beside it";
  }
  // A report that cannot take its place leaves the folder as it was.
  fs::remove_all(place);
  fs::create_directories(place + "name/inside");
  const Result result = RunTideUpdate({"--report", place + "name", "--ini", ini});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("tide update: cannot write the report " + place + "name: "),
            std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(place + "name/inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(place), fs::directory_iterator()), 1);
}

// What a server says reaches the log, the terminal and the report escaped:
// a multi-line reply is one line of the log, and no terminal sequence of
// the server's is written anywhere.
TEST_F(TideUpdateOptionsTest, HostileReplyIsShownEscapedEverywhere) {
  test::ScriptedFtpServer hostile([](test::ScriptedSession& session) {
    session.Reply("220 hello\x1b[2J");
    session.Expect("USER ", "331 password");
    session.Command();
    session.SendRaw("530-no\x1b]0;owned\x07\r\n* * * * * root /tmp/pwn.sh\r\n530 \xc2\x9b" "1m\r\n");
    session.WaitForClose(std::chrono::seconds(10));
  });
  const std::string log = base_.File("tide.log");
  const std::string report = base_.File("report.json");
  const Result result = RunTideUpdate(
      {"-v", "--log", log, "--report", report, "--ini", WriteIni(hostile.host())});
  EXPECT_EQ(result.status, 1) << result.err;
  const std::string logged = ReadFileBytes(log);
  for (const std::string& where : {logged, result.out, result.err, ReadFileBytes(report)}) {
    EXPECT_EQ(where.find('\x1b'), std::string::npos) << where;
    EXPECT_EQ(where.find("\xc2\x9b"), std::string::npos) << where;
    EXPECT_EQ(where.find("\n* * * * *"), std::string::npos) << where;
  }
  const std::string escaped =
      " failed: 530-no\\x1B]0;owned\\x07\\n* * * * * root /tmp/pwn.sh\\n530 \\u009B1m\n";
  EXPECT_NE(logged.find("] connection to " + hostile.host() + escaped), std::string::npos)
      << logged;
  EXPECT_NE(result.err.find("tide update: connection to " + hostile.host() + escaped),
            std::string::npos) << result.err;
  EXPECT_NE(result.err.find("< 220 hello\\x1B[2J\n"), std::string::npos) << result.err;
}

// -q leaves only failures; -v adds the FTP dialogue, the password masked.
TEST_F(TideUpdateOptionsTest, QuietAndVerbose) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string password;
    int status;
    bool log_shown;
    std::vector<std::string> err_parts;
  };
  const Case cases[] = {
      {"quiet, up to date", {"-q"}, server_.password(), 0, false, {}},
      {"quiet, refused", {"--quiet"}, "wrong", 1, false,
       {"failed: 530", "tide update: " + program_ + ": abandoned at connect (" +
        server_.host() + ")\n"}},
      {"verbose", {"-v"}, server_.password(), 0, true,
       {"> USER " + server_.user() + "\n", "> PASS ****\n", "\n< 230", "> TYPE I\n",
        "> RETR PROG.MD5\n", "< 226"}},
      {"both", {"-q", "-v"}, server_.password(), 2, false,
       {"--quiet and --verbose exclude each other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--ini", WriteIni(server_.host(), c.password)});
    const Result result = RunTideUpdate(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out.find("所有程式更新完成") != std::string::npos, c.log_shown)
        << result.out;
    if (c.err_parts.empty()) {
      EXPECT_EQ(result.err, "");
    }
    for (const std::string& part : c.err_parts) {
      EXPECT_NE(result.err.find(part), std::string::npos) << part << "\n" << result.err;
    }
    EXPECT_EQ(result.err.find(server_.password()), std::string::npos) << result.err;
  }
}

// A configuration file that is there but cannot be read is a mistake of
// the caller (a timer under the wrong account), never an empty
// configuration that updates nothing and succeeds.
TEST_F(TideUpdateRunTest, UnreadableConfigurationIsAUsageError) {
  struct Case {
    const char* name;
    std::vector<std::string> prefix;  // runs tide under another account
    const char* message;
  };
  const std::string ini = WriteIni(server_.host());
  fs::permissions(ini, fs::perms(0600));
  // The other account must reach the file to find it unreadable.
  fs::permissions(base_.path(), fs::perms(0755));
  const std::string mem = base_.File("mem.INI");
  fs::create_symlink("/proc/self/mem", mem);  // not even root reads it from its start
  std::vector<Case> cases = {
      {"I/O error", {}, "tide update: cannot read the configuration file "},
  };
  if (geteuid() == 0) {
    cases.push_back({"wrong account",
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                     "tide update: cannot open the configuration file "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.prefix;
    argv.insert(argv.end(), {TIDE_EXECUTABLE, "update", "--ini", c.prefix.empty() ? mem : ini});
    const Result result = test::RunProgram(argv);

    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    EXPECT_FALSE(fs::exists(install_ + "local_PROG.MD5"));
    EXPECT_FALSE(fs::exists(marker_));
  }
}

// The log shows only the slots that are run; standard error tells which
// ones were left out and why, and when nothing at all is to be updated.
TEST_F(TideUpdateRunTest, LeftOutSlotsAndNoConfigurationAreToldOnStandardError) {
  const std::string ini = base_.File("TIDE_PULL.INI");
  WriteFileBytes(ini, "[SETUPS]\nmust_have_dir_file=1\n[Tide_Pull]\n"
                      "install_directory_0=" + base_.File("Gone") + "\n"
                      "program_name_0=prog\n"
                      "program_name_1=orphan\n"
                      "install_directory_2=" + install_ + "\n"
                      "program_name_2=missing.sh\n");
  const Result left_out = RunTideUpdate({"--ini", ini});
  EXPECT_EQ(left_out.status, 0) << left_out.err;
  EXPECT_EQ(left_out.out, "所有程式更新完成 !!!\n");
  EXPECT_EQ(left_out.err,
            "tide update: left out: install_directory_0: no such folder: " +
                base_.File("Gone/") + "\n"
                "tide update: left out: program_name_1=orphan has no install_directory_1\n"
                "tide update: left out: program_name_2: no such program: " + install_ +
                "missing.sh (must_have_dir_file=1)\n"
                "tide update: no program to update in " + ini + "\n");

  // Without --ini the file beside the executable is read; none is there.
  const std::string copy = base_.File("bin/tide");
  fs::create_directories(base_.File("bin"));
  fs::copy_file(TIDE_EXECUTABLE, copy);
  const Result none = test::RunProgram({copy, "update"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "所有程式更新完成 !!!\n");
  EXPECT_EQ(none.err, "tide update: no configuration file " + base_.File("bin/TIDE_PULL.INI") +
                          ": nothing to update\n");
}

// What an interrupted run left is the updater's own: removed at the slot's
// start, and never listed (the lists still match). A name only like ours
// stays.
TEST_F(TideUpdateRunTest, StrayPartFilesAreRemovedAndNeverListed) {
  const std::vector<std::string> stray = {install_ + PartNameFor(program_),
                                          install_ + "sub/deeper/" + PartNameFor("x")};
  for (const std::string& path : stray) WriteFileBytes(path, "half a download");
  const std::string lookalike = install_ + std::string(kWorkingPrefix) + "pnot-ours";
  WriteFileBytes(lookalike, "not ours");

  const Result result = RunTideUpdate({"--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("簽章吻合,無需更新 ..."), std::string::npos) << result.out;
  for (const std::string& path : stray) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(ReadFileBytes(lookalike), "not ours");
  EXPECT_FALSE(fs::exists(install_ + kLockName));
}

// Another run holds the install folder (here a child process): --no-wait
// gives up at once with exit status 4; without it the run says it waits and
// goes on once the holder is gone, even when the holder was killed.
// A child process that holds the lock of `install` until it is killed; -1
// when it could not take it.
pid_t HoldLock(const std::string& install) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t holder = fork();
  if (holder < 0) return -1;
  if (holder == 0) {
    auto lock = os::FileLock::Take(os::InsideFolder::Open(install, "", false), kLockName);
    const char mark = lock ? 'y' : 'n';
    if (write(ready[1], &mark, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char mark = 0;
  const bool held = read(ready[0], &mark, 1) == 1 && mark == 'y';
  close(ready[0]);
  if (held) return holder;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  return -1;
}

TEST_F(TideUpdateRunTest, SecondRunWaitsOrGivesUpAndAKilledHolderFreesTheFolder) {
  const pid_t holder = HoldLock(install_);
  ASSERT_GT(holder, 0);

  const std::string ini = WriteIni(server_.host());
  const Result gave_up = RunTideUpdate({"--ini", ini, "--no-wait"});
  EXPECT_EQ(gave_up.status, 4) << gave_up.err;
  EXPECT_EQ(gave_up.out, "\n另一個更新正在處理 " + install_ + ",放棄更新\n");
  // Standard error says why, also when nothing else is shown.
  const Result quiet = RunTideUpdate({"-q", "--ini", ini, "--no-wait"});
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "tide update: " + program_ + ": another run is updating " + install_ +
                           "; given up (--no-wait)\n");
  EXPECT_FALSE(fs::exists(marker_));

  Result waited;
  std::thread second([&] { waited = RunTideUpdate({"--ini", ini}); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  second.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_TRUE(waited.out.starts_with("\n另一個更新正在處理 " + install_ + ",等待其結束 ...\n終止 "))
      << waited.out;
  EXPECT_TRUE(ProgramStarted());
}

// Standard output and error through one pipe, as a log collector reads a
// timer's run: each line comes as the run writes it, in the order written,
// also when the run then waits (here for the lock, with nothing to read
// until the holder goes).
TEST_F(TideUpdateRunTest, OneReaderOfBothStreamsGetsEachLineInOrderAndBeforeAWait) {
  // Reads `tide update ARGS 2>&1` line by line, calling `on_line` with what
  // came so far after each; returns it all and the exit status in `status`.
  const auto merged = [](const std::string& args, int& status,
                         const std::function<void(const std::string&)>& on_line) {
    std::FILE* pipe = popen((std::string(TIDE_EXECUTABLE) + " update " + args + " 2>&1").c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      out += line;
      on_line(out);
    }
    status = WEXITSTATUS(pclose(pipe));
    return out;
  };

  int status = -1;
  const std::string refused = "127.0.0.1:" + std::to_string(test::UnusedPort());
  const std::string failed =
      merged("--ini " + WriteIni(refused), status, [](const std::string&) {});
  EXPECT_EQ(status, 1);
  // Each line of standard error stays between the log lines around it.
  EXPECT_TRUE(failed.ends_with("\nFTP Server " + refused + " 連線失敗\n"
                               "tide update: connection to " + refused + " failed: Cannot connect to " +
                               refused + ": Connection refused\n"
                               "所有程式更新完成 !!!\n"
                               "tide update: 1 program(s) abandoned, 0 file(s) not updated\n"))
      << failed;

  const pid_t holder = HoldLock(install_);
  ASSERT_GT(holder, 0);
  bool seen_while_held = false;
  const std::string waited =
      merged("--ini " + WriteIni(server_.host()), status, [&](const std::string& out) {
        if (seen_while_held || out.find(",等待其結束 ...\n") == std::string::npos) return;
        // Read while the holder lives, so while the run waits; the run
        // goes on once it is gone.
        seen_while_held = true;
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
      });
  EXPECT_TRUE(seen_while_held) << waited;
  EXPECT_EQ(status, 0) << waited;
  EXPECT_TRUE(ProgramStarted());
}

// A folder full of files at the lock's name cannot be cleared: the slot is
// passed over with a line, its program neither stopped nor started, rather
// than run without the lock.
TEST_F(TideUpdateRunTest, LockThatCannotBeTakenPassesTheSlotOver) {
  WriteFileBytes(install_ + kLockName + "/kept", "k");
  const Result result = RunTideUpdate({"--ini", WriteIni(server_.host())});

  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, "\n無法鎖定 " + install_ + kLockName + ",略過此程式\n所有程式更新完成 !!!\n")
      << result.out;
  EXPECT_FALSE(ProgramStarted());
  EXPECT_EQ(ReadFileBytes(install_ + kLockName + "/kept"), "k");
}

// Two runs at once over one install folder: one waits for the other, both
// end well, and the folder holds the release.
TEST_F(TideUpdateRunTest, TwoRunsAtOnceBothEndWell) {
  const std::map<std::string, std::string> release = {
      {"data.bin", std::string(3 << 20, 'd')}, {"sub/b.txt", "b v2"}, {"c.txt", "c v2"}};
  for (const auto& [relative, bytes] : release) {
    WriteFileBytes(install_ + relative, bytes);
    server_.PutFile("Prog/" + relative, bytes);
  }
  std::ostringstream list;
  GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
  server_.PutFile("Prog/PROG.MD5", list.str());
  WriteFileBytes(install_ + "data.bin", "old");
  WriteFileBytes(install_ + "c.txt", "c v1");
  fs::remove_all(install_ + "sub");

  const std::string ini = WriteIni(server_.host());
  Result results[2];
  std::thread first([&] { results[0] = RunTideUpdate({"--ini", ini}); });
  results[1] = RunTideUpdate({"--ini", ini});
  first.join();
  for (const Result& result : results) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
  for (const auto& [relative, bytes] : release) {
    EXPECT_EQ(ReadFileBytes(install_ + relative), bytes) << relative;
  }
  std::ostringstream installed;
  GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), installed);
  EXPECT_EQ(installed.str(), list.str());
}

}  // namespace
}  // namespace tide
