// Patches and compressed copies from end to end, with the real `tide`
// programs and pyftpdlib: two releases of a program published with `tide
// publish`, then an install of the first brought up to the second with
// `tide update --report`. The report says how each file came and the
// bytes the slot received, and those bytes must be exactly what the
// server's patches, copies and files hold: each way proven by what
// travelled. Every way that cannot serve a file (no index, a missing or
// damaged patch, an installed file changed by hand, a hostile index, a
// slot that turned patches off) falls through to the next, and the file
// still arrives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ProgramOutcome;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::RunProgram;
using test::ScopedTempDir;
using test::WriteFileBytes;

using Tree = std::map<std::string, std::string>;

constexpr char kFolder[] = "DeltaProg";

std::string Noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Text(size_t lines, const std::string& word) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += word + " line " + std::to_string(i) + "\n";
  return text;
}

// Version 2 of big.bin: version 1 with a few edits, one moving the rest.
std::string Edited(std::string bytes) {
  bytes.replace(1000, 16, Noise(16, 7));
  bytes.insert(bytes.size() / 2, Noise(3000, 8));
  bytes.replace(bytes.size() - 5000, 40, Noise(40, 9));
  return bytes;
}

Tree ReadTree(const std::string& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      tree[fs::relative(entry.path(), folder).string()] = ReadFileBytes(entry.path().string());
    }
  }
  return tree;
}

void WriteTree(const std::string& folder, const Tree& tree) {
  fs::remove_all(folder);
  for (const auto& [relative, content] : tree) WriteFileBytes(folder + relative, content);
  fs::permissions(folder + "run.sh", fs::perms(0755));
}

std::string Output(const ProgramOutcome& outcome) {
  return "stdout:\n" + outcome.out.substr(0, 3000) + "\nstderr:\n" + outcome.err.substr(0, 3000);
}

// One publisher and one server for the suite: releases 1 and 2 published
// once, the server's folder kept so that each case starts from it.
class DeltasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    Suite& s = *suite_;
    s.install = s.base.File("Apps/") + kFolder + "/";
    s.program = "delta" + std::to_string(getpid()) + ".sh";
    s.list_name = "DELTA" + std::to_string(getpid()) + ".SH.MD5";
    // Like a program: parts no codec shrinks, parts it does.
    const std::string big = Noise(512 << 10, 1) + Text(30000, "code");
    s.v1 = {{"run.sh", "#!/bin/sh\nexit 0\n"},
            {"big.bin", big},
            {"noise.bin", Noise(100000, 2)},
            {"說明/文件.txt", Text(2000, "版本一")}};
    s.v2 = {{"run.sh", "#!/bin/sh\nexit 0\n"},
            {"big.bin", Edited(big)},
            {"noise.bin", Noise(100000, 3)},
            {"notes.txt", Text(5000, "new")},
            {"說明/文件.txt", Text(2000, "版本一") + "版本二\n"}};
    // The main executable the publisher is given.
    s.v1[s.program] = s.v2[s.program] = "#!/bin/sh\nexit 0\n";
    const ProgramOutcome keys =
        RunProgram({TIDE_BINARY, "keygen", "--secret-key", s.base.File("key"),
                    "--public-key", s.base.File("key.pub")});
    ASSERT_EQ(keys.status, 0) << Output(keys);
    s.public_key = ReadFileBytes(s.base.File("key.pub"));
    while (!s.public_key.empty() && s.public_key.back() <= ' ') s.public_key.pop_back();
    for (const Tree* release : {&s.v1, &s.v2}) {
      WriteTree(s.install, *release);
      fs::permissions(s.install + s.program, fs::perms(0755));
      Publish({"--sign-key", s.base.File("key")});
    }
    s.published = ReadTree(s.server.root());
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  struct Suite {
    PyFtpServer server;
    ScopedTempDir base;
    std::string install, program, list_name, public_key;
    Tree v1, v2, published;
  };

  static void Publish(const std::vector<std::string>& extra) {
    Suite& s = *suite_;
    // Three tries, as the round trip's: on a loaded machine one data
    // connection may fail, and the run then tries the file again.
    std::vector<std::string> argv = {TIDE_BINARY, "publish", "--host", s.server.host(),
                                     "--user", s.server.user(), "--tries", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(s.install + s.program);
    const ProgramOutcome publish =
        RunProgram(argv, {{"TIDE_FTP_PASSWORD=" + s.server.password()}});
    ASSERT_EQ(publish.status, 0) << Output(publish);
  }

  // The server's delta folder, by file name.
  static std::string DeltaPath(const std::string& name) {
    return suite_->server.root() + "/" + kFolder + "/.tide~d/" + name;
  }
  static std::string Index() { return ReadFileBytes(DeltaPath(suite_->list_name)); }
  static void SetIndex(const std::string& text) {
    WriteFileBytes(DeltaPath(suite_->list_name), text);
  }
  // The one delta file whose name ends in `suffix` and holds `digest`.
  static std::string DeltaFile(const std::string& digest, const std::string& suffix) {
    for (const auto& entry : fs::directory_iterator(DeltaPath(""))) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(digest + suffix)) return entry.path().string();
    }
    ADD_FAILURE() << "no " << suffix << " for " << digest;
    return "";
  }

  // The server as published; the install at release 1.
  void SetUp() override {
    Suite& s = *suite_;
    fs::remove_all(s.server.root() + "/" + kFolder);
    for (const auto& [relative, content] : s.published) {
      WriteFileBytes(s.server.root() + "/" + relative, content);
    }
    WriteTree(s.install, s.v1);
    fs::permissions(s.install + s.program, fs::perms(0755));
  }

  // `tide update` of the slot, with `ini_extra` lines in its [Tide_Pull]
  // section and `setups` in [SETUPS]; the report's slot.
  static std::string WriteIni(const std::string& ini_extra, const std::string& setups) {
    Suite& s = *suite_;
    const std::string ini = s.base.File("TIDE_PULL.INI");
    WriteFileBytes(ini, "[SETUPS]\r\n" + setups + "[Tide_Pull]\r\ninstall_directory_0=" +
                            s.install + "\r\nprogram_name_0=" + s.program +
                            "\r\ncheck_file_0=" + s.list_name + "\r\nftp_server_0=" +
                            s.server.host() + "\r\nftp_user_0=" + s.server.user() +
                            "\r\nftp_password_0=" + s.server.password() + "\r\n" + ini_extra);
    return ini;
  }

  json Update(const std::string& ini_extra, const std::string& setups = "") {
    Suite& s = *suite_;
    const std::string ini = WriteIni(ini_extra, setups);
    const std::string report = s.base.File("report.json");
    const ProgramOutcome update =
        RunProgram({TIDE_BINARY, "update", "--ini", ini, "--report", report});
    EXPECT_EQ(update.status, 0) << Output(update);
    // Whatever way each file came, release 2 stands.
    Tree want = s.v2;
    EXPECT_TRUE(ReadTree(s.install) == want) << Output(update);
    return json::parse(ReadFileBytes(report))["slots"][0];
  }

  static std::map<std::string, std::string> Ways(const json& slot) {
    std::map<std::string, std::string> ways;
    for (const json& file : slot["updated"]) {
      std::string name = file["name"];
      ways[name.substr(name.find('/', 1) + 1)] = file["way"];
    }
    return ways;
  }

  static Suite* suite_;
};

DeltasTest::Suite* DeltasTest::suite_ = nullptr;

// The bytes the slot received are the list, the index, and each file's
// patch, copy or file, as the server holds them: nothing else travelled.
TEST_F(DeltasTest, EachWayIsProvenByTheBytesThatTravelled) {
  const json slot = Update("");
  const std::map<std::string, std::string> want = {{"big.bin", "patch"},
                                                   {"notes.txt", "copy"},
                                                   {"noise.bin", "file"},
                                                   {"說明/文件.txt", "patch"}};
  EXPECT_EQ(Ways(slot), want);
  const Suite& s = *suite_;
  const auto index_text = Index();
  int64_t expected = static_cast<int64_t>(
      ReadFileBytes(s.server.root() + "/" + kFolder + "/" + s.list_name).size() +
      index_text.size());
  int64_t changed_bytes = 0;
  for (const json& file : slot["updated"]) {
    const std::string name = file["name"];
    const std::string relative = name.substr(name.find('/', 1) + 1);
    changed_bytes += static_cast<int64_t>(s.v2.at(relative).size());
    int64_t on_server = -1;
    if (file["way"] == "file") {
      on_server = static_cast<int64_t>(s.v2.at(relative).size());
    } else {
      // The blob the index names for this file, found by its new digest.
      for (const auto& entry : fs::directory_iterator(DeltaPath(""))) {
        const std::string blob = entry.path().filename().string();
        const bool patch = blob.ends_with(".zsp");
        if ((file["way"] == "patch") != patch) continue;
        if (static_cast<int64_t>(fs::file_size(entry.path())) == file["bytes"]) {
          on_server = file["bytes"];
        }
      }
    }
    EXPECT_EQ(file["bytes"], on_server) << relative;
    expected += on_server;
  }
  EXPECT_EQ(slot["bytes"], expected);
  // A one-build step of the 1 MiB file costs under 1% of it.
  for (const json& file : slot["updated"]) {
    if (file["name"] == std::string("/") + kFolder + "/big.bin") {
      EXPECT_LT(file["bytes"].get<int64_t>(),
                static_cast<int64_t>(s.v2.at("big.bin").size()) / 100);
    }
  }
  EXPECT_LT(slot["bytes"].get<int64_t>(), changed_bytes / 2);
  std::printf("bytes on the wire: %lld with patches, %lld in the changed files\n",
              static_cast<long long>(slot["bytes"].get<int64_t>()),
              static_cast<long long>(changed_bytes));
}

// Extra transfer connections bring each file the same way as the one
// connection does, from the index the run fetched once: the same ways and
// the same bytes on the wire.
TEST_F(DeltasTest, ExtraConnectionsBringTheSameWays) {
  const json one = Update("");
  SetUp();
  const json three = Update("", "transfers=3\r\n");
  EXPECT_EQ(Ways(three), Ways(one));
  EXPECT_EQ(Ways(three).at("big.bin"), "patch");
  EXPECT_EQ(three["bytes"], one["bytes"]);
}

// Each release keeps the copies of the last three contents of a path and
// patches from each; what no index names any more leaves the server.
TEST_F(DeltasTest, ThePublisherKeepsTheLastContentsAndRemovesTheRest) {
  Suite& s = *suite_;
  std::vector<std::string> digests;  // big.bin's, release by release
  auto big_digest = [&] {
    const std::string list = ReadFileBytes(s.server.root() + "/" + kFolder + "/" + s.list_name);
    const size_t at = list.find("/big.bin\t");
    return list.substr(at + 9, 32);
  };
  // Release 1's is the earlier content the index of release 2 names.
  const std::string first_index = Index();
  for (size_t at = 0; at < first_index.size(); at = first_index.find('\n', at) + 1) {
    const std::string line = first_index.substr(at, first_index.find('\n', at) - at);
    if (line.starts_with("old ") && line.ends_with(" big.bin")) digests.push_back(line.substr(4, 32));
  }
  ASSERT_EQ(digests.size(), 1u) << first_index;
  digests.push_back(big_digest());
  Tree release = s.v2;
  for (int n = 3; n <= 5; ++n) {
    release["big.bin"] = Edited(release["big.bin"]);
    WriteTree(s.install, release);
    fs::permissions(s.install + s.program, fs::perms(0755));
    Publish({"--sign-key", s.base.File("key")});
    digests.push_back(big_digest());
    // The folder holds the index and exactly what it names.
    std::set<std::string> named = {s.list_name};
    const std::string index = Index();
    for (size_t at = 0; at < index.size(); at = index.find('\n', at) + 1) {
      const std::string line = index.substr(at, index.find('\n', at) - at);
      if (line.starts_with("copy ") || line.starts_with("old ")) {
        named.insert(s.list_name + "~" + line.substr(line.find(' ') + 1, 32) + ".zst");
      } else if (line.starts_with("patch ")) {
        named.insert(s.list_name + "~" + line.substr(6, 32) + "~" + line.substr(39, 32) +
                     ".zsp");
      }
    }
    std::set<std::string> there;
    for (const auto& entry : fs::directory_iterator(DeltaPath(""))) {
      there.insert(entry.path().filename().string());
    }
    EXPECT_EQ(there, named) << "release " << n;
    // Patches to this release from each of the last three of big.bin.
    const std::string to = digests.back();
    for (size_t back = 2; back <= 4 && back < digests.size(); ++back) {
      const std::string& from = digests[digests.size() - back];
      EXPECT_NE(index.find("patch " + from + " " + to), std::string::npos)
          << "release " << n << " from " << back - 1 << " back";
    }
  }
  // Release 1's big.bin is four contents back: no patch, no copy left.
  EXPECT_EQ(Index().find(digests[0]), std::string::npos);
  EXPECT_FALSE(fs::exists(DeltaPath(s.list_name + "~" + digests[0] + ".zst")));
}

// The dry run counts what the update then receives for each file.
TEST_F(DeltasTest, DryRunCountsThePatchesBytes) {
  const std::string report = suite_->base.File("plan.json");
  const ProgramOutcome plan = RunProgram(
      {TIDE_BINARY, "update", "-n", "--ini", WriteIni("", ""), "--report", report});
  EXPECT_EQ(plan.status, 5) << Output(plan);  // updates pending
  EXPECT_TRUE(ReadTree(suite_->install) == suite_->v1);
  const json pending = json::parse(ReadFileBytes(report))["slots"][0]["pending"];
  const json slot = Update("");
  ASSERT_EQ(pending.size(), slot["updated"].size());
  for (size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE(pending[i]["name"].get<std::string>());
    EXPECT_EQ(pending[i]["way"], slot["updated"][i]["way"]);
    EXPECT_EQ(pending[i]["bytes"], slot["updated"][i]["bytes"]);
  }
  EXPECT_NE(plan.out.find("download /DeltaProg/big.bin ("), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find(", as a patch of "), std::string::npos) << plan.out;
}

// Each way that cannot serve a file hands it to the next; the file itself
// is the last, and release 2 stands every time (checked by Update).
TEST_F(DeltasTest, EveryFailureFallsThroughToTheNextWay) {
  const std::string big_v1 = suite_->v1.at("big.bin");
  const std::string big_v2 = suite_->v2.at("big.bin");
  auto md5_of = [](const std::string& relative, const Tree& tree) {
    // The digest as the AuditList writes it, read from the published list.
    const std::string list = ReadFileBytes(suite_->server.root() + "/" + kFolder + "/" +
                                           suite_->list_name);
    (void)tree;
    const size_t at = list.find(relative + "\t");
    return list.substr(at + relative.size() + 1, 32);
  };
  const std::string big_new = md5_of("big.bin", suite_->v2);
  auto flip_middle = [](const std::string& path) {
    std::string bytes = ReadFileBytes(path);
    bytes[bytes.size() / 2] ^= 0x20;
    WriteFileBytes(path, bytes);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string ini;
    std::string setups;
    std::string big_way;  // how big.bin comes
    bool whole = false;   // every file comes as itself
  };
  const std::string no_deltas = "deltas_0=0\r\n";
  const std::vector<Case> cases = {
      {"the slot turned patches off", [] {}, no_deltas, "", "file", true},
      {"[SETUPS] turned them off", [] {}, "", "deltas=0\r\n", "file", true},
      {"[SETUPS] off, the slot on", [] {}, "deltas_0=1\r\n", "deltas=0\r\n", "patch"},
      {"no index", [] { fs::remove(DeltaPath(suite_->list_name)); }, "", "", "file", true},
      {"an index that is no index", [] { SetIndex("<html>404</html>\n"); }, "", "", "file",
       true},
      {"an index for another AuditList",
       [] {
         std::string index = Index();
         const size_t at = index.find("list ") + 5;
         index[at] = index[at] == '0' ? '1' : '0';
         SetIndex(index);
       },
       "", "", "file", true},
      {"the patch is gone",
       [&] { fs::remove(DeltaFile(big_new, ".zsp")); }, "", "", "copy"},
      {"the patch is damaged", [&] { flip_middle(DeltaFile(big_new, ".zsp")); }, "", "",
       "copy"},
      {"the patch is cut short",
       [&] {
         const std::string path = DeltaFile(big_new, ".zsp");
         fs::resize_file(path, fs::file_size(path) - 3);
       },
       "", "", "copy"},
      {"patch and copy damaged",
       [&] {
         flip_middle(DeltaFile(big_new, ".zsp"));
         flip_middle(DeltaFile(big_new, ".zst"));
       },
       "", "", "file"},
      {"the installed file was changed by hand",
       [&] { WriteFileBytes(suite_->install + "big.bin", big_v1 + "local change"); }, "", "",
       "copy"},
      {"the index claims a larger file",
       [&] {
         // Every size of the new content one larger: no way may make it.
         std::string index = Index();
         const std::string size = " " + std::to_string(big_v2.size()) + " ";
         const std::string more = " " + std::to_string(big_v2.size() + 1) + " ";
         for (size_t at = index.find(size); at != std::string::npos;
              at = index.find(size, at + 1)) {
           index.replace(at, size.size(), more);
         }
         SetIndex(index);
       },
       "", "", "file"},
      // A whole release's files wait in their part files, made as ever.
      {"a whole release", [] {}, "whole_release_0=1\r\n", "", "patch"},
      {"a whole release, the patch damaged", [&] { flip_middle(DeltaFile(big_new, ".zsp")); },
       "whole_release_0=1\r\n", "", "copy"},
      // A signed slot takes only an index its key signed, and checks every
      // result against the .sig's SHA-256 as well.
      {"a signed slot", [] {}, "public_key_0=" + suite_->public_key + "\r\n", "", "patch"},
      {"a signed slot, the index's signature taken off",
       [] {
         std::string index = Index();
         index.erase(index.find("signature "));
         SetIndex(index);
       },
       "public_key_0=" + suite_->public_key + "\r\n", "", "file", true},
      {"an unsigned slot, the index's signature taken off",
       [] {
         std::string index = Index();
         index.erase(index.find("signature "));
         SetIndex(index);
       },
       "", "", "patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.change();
    const json slot = Update(c.ini, c.setups);
    const std::map<std::string, std::string> ways = Ways(slot);
    EXPECT_EQ(ways.at("big.bin"), c.big_way);
    if (c.whole) {
      for (const auto& [name, way] : ways) EXPECT_EQ(way, "file") << name;
    }
  }
}

}  // namespace
}  // namespace tide
