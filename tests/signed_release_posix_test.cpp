// Signed releases end to end on a real pyftpdlib server: the real publish run
// signs a release, the real update run checks it, and an attacker who
// controls the server (or the plain FTP between it and the client) changes
// what the server holds. Every refused release must leave the installed
// program exactly as it was; the waits are recorded, not slept.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/release/audit_list.h"
#include "common/release/config.h"
#include "common/base/crypto.h"
#include "common/release/md5.h"
#include "common/release/release_signature.h"
#include "publisher/publish_run.h"
#include "tests/support/child_program.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "updater/update_run.h"
#include "updater/whole_release.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::PyFtpServer;
using test::ReadFileBytes;
using test::RecordingPublisherEnvironment;
using test::RecordingUpdaterEnvironment;
using test::RecordingView;
using test::ScopedTempDir;
using test::WriteFileBytes;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes

// Every update run in these tests is expected to end its log with this line, even when its slot
// was abandoned, so the refusal cases append it after the reason.
constexpr char kClosing[] = "所有程式更新完成 !!!";

// Takes two digits per byte, so "d131" gives the bytes 0xd1 and 0x31. An odd last digit is dropped
// by the i + 1 bound, and std::stoi throws on a pair that does not start with a number. It runs
// while the constants below are initialised, before any test starts.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A real MD5 collision (two 128-byte blocks, published in 2004): the two
// differ in six bytes and have the same MD5. MD5 works block by block, so
// the same bytes appended to both keep the digests equal.
const std::string kCollisionA = Unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
// Has the same length as kCollisionA, and the digits have to stay exactly as they are: one more
// changed digit and the MD5s would differ. FileWithTheSameMd5ButAnotherSha256IsRefused asserts the
// collision before it relies on it.
const std::string kCollisionB = Unhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
    "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
    "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
    "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");
// Has to be appended unchanged to both blocks. They are 128 bytes, two whole MD5 blocks of 64, so
// the suffix starts on a block boundary from equal hash states.
const std::string kSuffix = " -- release 2 data";

// Fixture that uses one folder, install_, both as the tree the publisher reads and as the target
// the updater writes, because the lists hold full paths. Publishing therefore overwrites what is
// "installed", and a test has to call ReplaceInstalledTree with the old release before it calls
// Update. On the server the release lies under "Prog/", the last part of install_.
class SignedReleaseTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not in the order written here: base_
  // has to exist before any path is made in it, and key_file_ before MakeKeyFiles writes the key
  // pair and public_key_ takes its text form.
  SignedReleaseTest()
      : install_(base_.File("Apps/Prog/")),
        key_file_(base_.File("release.key")),
        public_key_(FormatPublicKey(MakeKeyFiles(key_file_, base_.File("release.pub")))) {
    fs::create_directories(install_);
  }

  // Has the same three paths as kRelease2 but other bytes in each, so a full update from one to
  // the other counts exactly 3 updated files.
  const Tree kRelease1 = {{"prog", "#!/bin/sh\necho 1\n"},
                          {"sub/a.dat", "one"},
                          {"blob", "release 1 blob"}};
  // The blob starts with one half of the MD5 collision, so a test can swap it on the server for
  // the other half without changing its line in the list.
  const Tree kRelease2 = {{"prog", "#!/bin/sh\necho 2\n"},
                          {"sub/a.dat", "two"},
                          {"blob", kCollisionA + kSuffix}};

  // Empties the folder first, so nothing from an earlier step survives into the next. The relative
  // path is joined to the root as plain text, so a folder passed in has to end with '/'.
  void ReplaceInstalledTree(const Tree& tree, const std::string& folder = "") {
    const std::string root = folder.empty() ? install_ : folder;
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [relative, content] : tree) WriteFileBytes(root + relative, content);
  }

  // Reads the folder back in the form of a Tree, so one comparison finds changed, missing and
  // surplus files, including a fetched list left behind. Only regular files are taken; an empty
  // directory does not show.
  Tree InstalledTree(const std::string& folder = "") const {
    const std::string root = folder.empty() ? install_ : folder;
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
        // Cutting off root.size() characters turns ".../Apps/Prog/sub/a.dat" into "sub/a.dat".
        // This holds only because the root ends with '/'; without it the keys would start with a
        // slash and match no Tree.
        tree[entry.path().string().substr(root.size())] = ReadFileBytes(entry.path().string());
      }
    }
    return tree;
  }

  // The real publish run, from the install path (the lists hold full paths).
  publisher::PublishResult Publish(const Tree& tree, const std::string& key_file,
                                   RecordingView& view, const std::string& folder = "") {
    const std::string root = folder.empty() ? install_ : folder;
    // The tree to publish is laid out in the install folder itself, so after this call the folder
    // holds the new release, not the old one.
    ReplaceInstalledTree(tree, root);
    publisher::PublishInput input;
    input.source.main_executable_path = root + "prog";
    EXPECT_TRUE(publisher::Parse_FilePathName(input.source, '/'));
    input.source_accepted = true;
    input.host = server_.host();
    input.user = server_.user();
    input.password = server_.password();
    // An empty key file name publishes without a signature; the test of the unsigned slot uses
    // that.
    input.sign_key_file = key_file;
    // A fresh environment for each publish keeps the publisher's records apart from env_, which
    // belongs to the updater.
    RecordingPublisherEnvironment env;
    return publisher::BitBtn1Click(input, view, env);
  }

  // The ASSERTs need a void function and leave only this helper: after a failure here the calling
  // test goes on. The local view keeps the publisher's lines out of view_.
  void PublishSigned(const Tree& tree) {
    RecordingView view;
    const publisher::PublishResult result = Publish(tree, key_file_, view);
    ASSERT_EQ(result.outcome, publisher::PublishOutcome::kCompleted);
    ASSERT_EQ(result.failed_uploads, 0);
  }

  // What an attacker serves: `tree` listed at the install path (matching
  // MD5s) and, with `seed`, signed by the attacker's own key.
  struct Forged {
    std::string list;
    // Stays empty when Forge gets no seed.
    std::string sig;
  };
  // Builds the list from real files, so it overwrites the install folder with `tree`. It uploads
  // nothing: the caller puts the list, the signature and the changed files on the server, and so
  // decides which parts of the forgery are served.
  Forged Forge(const Tree& tree, const Ed25519Seed* seed,
              const std::string& released = "2026-12-16T01:00:00Z") {
    ReplaceInstalledTree(tree);
    std::ostringstream list;
    GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
    Forged forged{list.str(), ""};
    if (seed != nullptr) {
      const std::string list_file = base_.File("forged.MD5");
      // SignRelease takes the list by path. The file lies in base_, outside the install folder, so
      // it gets into no list and no InstalledTree comparison.
      WriteFileBytes(list_file, forged.list);
      forged.sig = SignRelease(list_file, {"Prog", "PROG.MD5"}, *seed, released);
    }
    return forged;
  }

  // An empty public_key makes an unsigned slot. The older-release guard and whole_release keep
  // their defaults here; tests that need them set them on the returned copy.
  ProgramSlot Slot(const std::string& folder, const std::string& public_key) const {
    ProgramSlot slot;
    slot.install_directory = folder;
    slot.program_name = "prog";
    slot.check_file = "PROG.MD5";
    slot.ftp_server = server_.host();
    slot.ftp_user = server_.user();
    slot.ftp_password = server_.password();
    slot.public_key = public_key;
    return slot;
  }

  // `tree` served as a release signed with our own key at `released`.
  void ServeRelease(const Tree& tree, const std::string& released) {
    // Goes round the publish run, because here the signing time has to be chosen freely. Forge
    // overwrites the install folder, so callers restore it before they update. Files already on
    // the server that are not in `tree` stay there.
    const Ed25519Seed seed = ReadSecretKeyFile(key_file_);
    const Forged release = Forge(tree, &seed, released);
    for (const auto& [relative, content] : tree) server_.PutFile("Prog/" + relative, content);
    server_.PutFile("Prog/PROG.MD5", release.list);
    server_.PutFile("Prog/PROG.MD5.sig", release.sig);
  }

  updater::UpdateOutcome Update(std::initializer_list<ProgramSlot> slots) {
    Config config;
    // The path is the same for each call within a test, so what one update remembers about
    // installed releases is there for the next.
    config.release_state_file = base_.File("TIDE_PULL.STATE");
    for (const ProgramSlot& slot : slots) config.slots[config.slot_count++] = slot;
    // view_ and env_ are shared by all updates of a test and keep growing; a test that compares
    // the whole log after a second update has to clear them first.
    return updater::Check_Upgrade(config, view_, env_, false);
  }

  // The six lines a slot logs up to fetching its list, at indexes 0 to 5. What follows starts at
  // index 6, the .sig fetch line, so the result of the signature check is at index 7; several
  // tests read view_.lines[7] for this reason. Index 3 holds the server name.
  Lines SlotHead(const std::string& folder_name = "Prog") const {
    return {"",
            "終止 prog 執行中 ...",
            "產生 local_PROG.MD5 稽核列表",
            "連接 FTP Server " + server_.host(),
            "變更主機端目錄至 " + folder_name,
            "取得 PROG.MD5 稽核列表"};
  }

  // Declared first and so destroyed last: the key files and the install folder lie in it while the
  // other members live.
  ScopedTempDir base_;
  PyFtpServer server_;
  const std::string install_;
  const std::string key_file_;
  // Has to stay below key_file_, since its initialiser writes the key file at that path.
  const std::string public_key_;
  RecordingView view_;
  // Records the programs started in `starts`, and its `now` is the clock the updater compares an
  // expiry with.
  RecordingUpdaterEnvironment env_;
};

// Joins the parts in the given order, so an expected log reads as head, refusal reason, closing
// line.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(SignedReleaseTest, SignedReleaseUpdatesAndEveryRefusalKeepsTheInstall) {
  // The .sig of release 1, for the replay case.
  PublishSigned(kRelease1);
  // Has to be read now: the next PublishSigned replaces the .sig on the server.
  const std::string release1_sig = server_.GetFile("Prog/PROG.MD5.sig");
  // A real key pair that differs from the fixture's, so the signatures made with it are well
  // formed and fail only because of whose key it is.
  const Ed25519KeyPair attacker = GenerateEd25519KeyPair();

  struct Case {
    const char* threat;
    // Called inside the loop, not while the table is built, so each lambda finds a freshly
    // published release 2 on the server.
    std::function<void()> attack;  // run after release 2 was published signed
    Lines want_sig_lines;          // what follows the list fetch line
  };
  const Case cases[] = {
      {"list and file replaced, the list re-made with matching MD5s",
       [&] {
         // The null seed leaves the genuine .sig of release 2 in place. The new list agrees with
         // the changed program, so an MD5 check would find nothing wrong; only the list digest
         // inside the .sig does not fit.
         const Forged forged = Forge({{"prog", "#!/bin/sh\necho evil\n"},
                                      {"sub/a.dat", "two"},
                                      {"blob", kCollisionA + kSuffix}},
                                     nullptr);
         server_.PutFile("Prog/prog", "#!/bin/sh\necho evil\n");
         server_.PutFile("Prog/PROG.MD5", forged.list);
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5 稽核列表與數位簽章不符"}},
      {".sig missing",
       [&] { fs::remove(server_.root() + "/Prog/PROG.MD5.sig"); },
       {"取得 PROG.MD5.sig 數位簽章", "無法取得 PROG.MD5.sig 數位簽章"}},
      {".sig truncated",
       [&] {
         const std::string sig = server_.GetFile("Prog/PROG.MD5.sig");
         // The cut falls within the 128 hex digits that end the .sig, so the text loses its full
         // form and is refused for its format, not as a failed signature.
         server_.PutFile("Prog/PROG.MD5.sig", sig.substr(0, sig.size() - 40));
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 數位簽章格式錯誤"}},
      {".sig empty",
       [&] { server_.PutFile("Prog/PROG.MD5.sig", ""); },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 數位簽章格式錯誤"}},
      {"a whole release forged and signed with another key",
       [&] {
         const Tree evil = {{"prog", "#!/bin/sh\necho evil\n"}, {"sub/a.dat", "two"}};
         // List, files and signature agree with each other here, so the refusal rests only on the
         // key named in the .sig not being the configured one.
         const Forged forged = Forge(evil, &attacker.seed);
         server_.PutFile("Prog/prog", evil.at("prog"));
         server_.PutFile("Prog/PROG.MD5", forged.list);
         server_.PutFile("Prog/PROG.MD5.sig", forged.sig);
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 不是以設定的公開金鑰簽署"}},
      {"another key's signature under our key's name",
       [&] {
         std::string sig = server_.GetFile("Prog/PROG.MD5.sig");
         // The 11 skips the searched text itself: a newline, the 9 letters of "signature" and a
         // space. The next 128 characters are the 64 signature bytes in hex.
         const size_t at = sig.rfind("\nsignature ") + 11;
         // The key line still names our key, so the comparison of key names passes and only the
         // Ed25519 verification can refuse this one. The new signature has the right length, which
         // keeps the format valid.
         sig.replace(at, 128, ToHex(Ed25519Sign(attacker.seed, "x")));
         server_.PutFile("Prog/PROG.MD5.sig", sig);
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 數位簽章驗證失敗"}},
      {"a signed digest changed",
       [&] {
         std::string sig = server_.GetFile("Prog/PROG.MD5.sig");
         // The 6 skips the newline, "file" and the space, so `at` is the first digit of the first
         // file digest.
         const size_t at = sig.find("\nfile ") + 6;
         // Swaps in a digit that is sure to differ and is still hex, so the text stays well formed
         // and the signature over it has to catch the change.
         sig[at] = sig[at] == '0' ? '1' : '0';
         server_.PutFile("Prog/PROG.MD5.sig", sig);
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 數位簽章驗證失敗"}},
      {".sig of the older release beside the new list",
       [&] { server_.PutFile("Prog/PROG.MD5.sig", release1_sig); },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5 稽核列表與數位簽章不符"}},
      {"65 KiB .sig naming our key: zero signature, zero digests",
       [&] {
         // 64 digits, the length of a SHA-256 digest in hex, so each line has the right shape.
         const std::string zeros(64, '0');
         std::string sig = "tide-signature 2\nkey " + public_key_ +
                           "\nprogram Prog\nauditlist PROG.MD5\nreleased "
                           "2026-12-16T01:00:00Z\nlist " + zeros + "\n";
         while (sig.size() < 65 * 1024) sig += "file " + zeros + "\n";
         server_.PutFile("Prog/PROG.MD5.sig", sig + "signature " + std::string(128, '0') + "\n");
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 數位簽章格式錯誤"}},
      {".sig of 100 MB",
       [&] {
         const std::string path = server_.root() + "/Prog/PROG.MD5.sig";
         // Growing the file on the server's disk fills it with zero bytes after the real signature
         // and avoids building 100 MB in memory.
         fs::resize_file(path, 100'000'000);
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 數位簽章格式錯誤"}},
      {"the release of a program nested inside this one, signed with the same key",
       [&] {
         RecordingView publish_view;
         // The inner program lies in a folder below install_, so its list names paths inside this
         // program's own folder. An ASSERT that fails here leaves only the lambda, not the test.
         ASSERT_EQ(Publish({{"prog", "#!/bin/sh\necho inner\n"}}, key_file_, publish_view,
                           install_ + "Inner/")
                       .outcome,
                   publisher::PublishOutcome::kCompleted);
         // List and .sig are moved together, so key, signature and list digest are all in order.
         // What gives them away is the signed program name, Inner instead of Prog.
         server_.PutFile("Prog/PROG.MD5", server_.GetFile("Inner/PROG.MD5"));
         server_.PutFile("Prog/PROG.MD5.sig", server_.GetFile("Inner/PROG.MD5.sig"));
       },
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 是其他程式的數位簽章 (Inner, PROG.MD5)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threat);
    // Publishing again in each round removes what the previous attack changed on the server. The
    // order matters: this call and some attacks overwrite the install folder, so release 1 is put
    // back only after both.
    PublishSigned(kRelease2);
    c.attack();
    ReplaceInstalledTree(kRelease1);
    view_.lines.clear();
    env_.starts.clear();

    const updater::UpdateOutcome outcome = Update({Slot(install_, public_key_)});

    // Compares the whole log, so a line too many, such as a download or a program start after the
    // refusal, fails as well.
    EXPECT_EQ(view_.lines, Concat({SlotHead(), c.want_sig_lines, {kClosing}}));
    EXPECT_EQ(outcome.abandoned_slots, 1);
    EXPECT_EQ(outcome.updated_files, 0);
    EXPECT_TRUE(env_.starts.empty()) << "an abandoned program is not started";
    EXPECT_EQ(InstalledTree(), kRelease1) << "nothing installed, nothing left behind";
  }

  // And the release itself, untouched, updates; it names the time it was
  // signed, which this run's own clock brackets.
  const std::string before_signing = UtcTimestamp();
  PublishSigned(kRelease2);
  const std::string after_signing = UtcTimestamp();
  ReplaceInstalledTree(kRelease1);
  view_.lines.clear();
  const updater::UpdateOutcome outcome = Update({Slot(install_, public_key_)});
  // Six head lines, the .sig fetch, the verification result and the start of the comparison make
  // nine. Asserted first because the lines below index into the log.
  ASSERT_GE(view_.lines.size(), 9u);
  EXPECT_EQ(Lines(view_.lines.begin(), view_.lines.begin() + 9),
            Concat({SlotHead(),
                    {"取得 PROG.MD5.sig 數位簽章"},
                    {view_.lines[7]},
                    {"稽核簽章中 ..."}}));
  const std::string verified_prefix = "PROG.MD5.sig 數位簽章驗證成功 (";
  ASSERT_TRUE(view_.lines[7].starts_with(verified_prefix) && view_.lines[7].ends_with(")"))
      << view_.lines[7];
  // The stamps have one fixed form, so their text order is their time order.
  const std::string released = view_.lines[7].substr(
      verified_prefix.size(), view_.lines[7].size() - verified_prefix.size() - 1);
  EXPECT_TRUE(IsUtcTimestamp(released)) << released;
  // The bounds are inclusive, because signing can fall in the same second as either clock reading.
  EXPECT_LE(before_signing, released);
  EXPECT_LE(released, after_signing);
  EXPECT_EQ(outcome.abandoned_slots, 0);
  // Each of the three files differs between the releases, so all of them have to be fetched.
  EXPECT_EQ(outcome.updated_files, 3);
  EXPECT_EQ(outcome.failed_files, 0);
  EXPECT_EQ(InstalledTree(), kRelease2);
  EXPECT_EQ(env_.starts, Lines{install_ + "prog"});
}

// The rollback guard: with refuse_older_release a slot remembers the newest
// release it installed and refuses an older one, validly signed as it is.
// The expiry is compared with the updater's own clock: just before it the
// release installs, from it on it is refused with both times and the
// install stays as it was.
TEST_F(SignedReleaseTest, ExpiredSignatureIsRefusedByTheUpdatersClock) {
  using std::chrono::hours;
  // Read once, so that signing time, expiry and both updater clocks are exact distances from the
  // same moment: expiry at 24 hours, updates at 25 and 23.
  const auto signed_at = std::chrono::system_clock::now();
  const std::string expires = UtcTimestampOf(signed_at + hours(24));
  ReplaceInstalledTree(kRelease2);
  // The release is built by hand instead of with PublishSigned, because the signature has to carry
  // an expiry; it goes into the last argument of SignRelease.
  std::ostringstream list;
  GetFileList(install_, PublisherLeaveOut("PROG.MD5", ""), list);
  const std::string list_file = base_.File("release.MD5");
  WriteFileBytes(list_file, list.str());
  for (const auto& [relative, content] : kRelease2) server_.PutFile("Prog/" + relative, content);
  server_.PutFile("Prog/PROG.MD5", list.str());
  server_.PutFile("Prog/PROG.MD5.sig",
                  SignRelease(list_file, {"Prog", "PROG.MD5"}, ReadSecretKeyFile(key_file_),
                              UtcTimestampOf(signed_at), {100, expires}));

  ReplaceInstalledTree(kRelease1);
  const std::chrono::system_clock::time_point late = signed_at + hours(25);
  // Only the updater's clock is moved, to one hour past the expiry; the signature itself is valid
  // and the files match.
  env_.now = late;
  EXPECT_EQ(Update({Slot(install_, public_key_)}).abandoned_slots, 1);
  EXPECT_EQ(view_.lines, Concat({SlotHead(),
                                 {"取得 PROG.MD5.sig 數位簽章",
                                  "PROG.MD5.sig 數位簽章已於 " + expires + " 過期 (本機時間 " +
                                      UtcTimestampOf(late) + "),拒絕更新",
                                  kClosing}}));
  EXPECT_EQ(InstalledTree(), kRelease1);

  // One hour before the expiry the same files on the server install, which shows that the clock
  // alone caused the refusal. The log is not compared again, as it still holds the lines of the
  // first run.
  env_.now = signed_at + hours(23);
  EXPECT_EQ(Update({Slot(install_, public_key_)}).updated_files, 3);
  EXPECT_EQ(InstalledTree(), kRelease2);
}

TEST_F(SignedReleaseTest, OlderReleaseIsRefusedOnceANewerOneIsInstalled) {
  const std::string state = base_.File("TIDE_PULL.STATE");
  // A link planted at the state file's name is replaced, not written through.
  fs::create_symlink(base_.File("elsewhere"), state);
  ProgramSlot guarded = Slot(install_, public_key_);
  guarded.refuse_older_release = true;

  // `serve` and `released` say what the server offers, `want` what is installed afterwards. The
  // steps build on each other: installed tree and state file carry over, so their order cannot be
  // changed.
  struct Step {
    const char* name;
    const Tree* serve;
    const char* released;
    bool guard;
    const Tree* want;
    int abandoned;
  };
  // Step one remembers 02:00:00. The same time passes again, so only a strictly older one is
  // refused, as 01:59:59 shows. The files of release 1 signed a day later pass, because the guard
  // looks at the signing time and not at the content.
  const Step steps[] = {
      {"release 2 installs", &kRelease2, "2026-12-16T02:00:00Z", true, &kRelease2, 0},
      {"the same release again", &kRelease2, "2026-12-16T02:00:00Z", true, &kRelease2, 0},
      {"release 1, signed earlier, is refused", &kRelease1, "2026-12-16T01:00:00Z", true,
       &kRelease2, 1},
      {"a second earlier is refused too", &kRelease1, "2026-12-16T01:59:59Z", true,
       &kRelease2, 1},
      // Going back on purpose: the old files, released anew.
      {"release 1's files as a new release install", &kRelease1, "2026-12-17T00:00:00Z", true,
       &kRelease1, 0},
      {"without the guard an older release installs", &kRelease2, "2026-12-16T02:00:00Z",
       false, &kRelease2, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Saved because ServeRelease uses the install folder to build its list and would leave the
    // served tree there. Before the first step the folder is empty and so is this map.
    const Tree installed = InstalledTree();
    ServeRelease(*step.serve, step.released);
    ReplaceInstalledTree(installed);
    view_.lines.clear();
    ProgramSlot slot = guarded;
    slot.refuse_older_release = step.guard;

    const updater::UpdateOutcome outcome = Update({slot});

    EXPECT_EQ(outcome.abandoned_slots, step.abandoned);
    EXPECT_EQ(InstalledTree(), *step.want);
    if (step.abandoned == 1) {
      // The remembered time is fixed text here because both refusals come while release 2 is the
      // newest one installed.
      EXPECT_EQ(view_.lines,
                Concat({SlotHead(),
                        {"取得 PROG.MD5.sig 數位簽章",
                         std::string("PROG.MD5.sig 的發行時間 (") + step.released +
                             ") 早於已安裝的版本 (2026-12-16T02:00:00Z),拒絕更新",
                         kClosing}}));
    }
  }
  EXPECT_FALSE(fs::is_symlink(state));
  // Had the state been written through the link, this file would now exist.
  EXPECT_FALSE(fs::exists(base_.File("elsewhere")));
  // The time is still that of the fifth step: the last step installed an older release without the
  // guard and did not set the memory back. The entry is the time, a tab, and the install path with
  // the check file name.
  EXPECT_EQ(ReadFileBytes(state), "2026-12-17T00:00:00Z\t" + install_ + "PROG.MD5\n");

  // A state file that cannot be read refuses the guarded slot.
  fs::remove(state);
  // A directory at this name makes reading fail even for root, whom permission bits would not
  // stop. Unlike a missing state, which let the first step install, an unreadable one must not
  // count as "nothing installed yet".
  fs::create_directory(state);
  view_.lines.clear();
  EXPECT_EQ(Update({guarded}).abandoned_slots, 1);
  EXPECT_EQ(view_.lines[7], "無法讀取 TIDE_PULL.STATE,無法檢查 PROG.MD5.sig 的發行時間");
}

// Thousands of files once made the signed text too long for the library:
// such a release is signed, published and verified like a small one.
TEST_F(SignedReleaseTest, ReleaseOfTwoThousandFilesIsSignedPublishedAndVerified) {
  Tree many = kRelease2;
  // The number itself is the content, so the files differ from each other.
  for (int i = 0; i < 2000; ++i) many["many/f" + std::to_string(i)] = std::to_string(i);
  PublishSigned(many);
  // A file line takes 70 bytes: "file ", 64 hex digits and a newline. 2000 of them are 140,000
  // bytes, and the three files of release 2 add to that, so the .sig has to be larger.
  EXPECT_GT(server_.GetFile("Prog/PROG.MD5.sig").size(), size_t{2000} * 70);
  // The same tree is already installed, so the run verifies the long signature and compares all
  // files without having to download them.
  ReplaceInstalledTree(many);

  const updater::UpdateOutcome outcome = Update({Slot(install_, public_key_)});

  ASSERT_GE(view_.lines.size(), 10u);
  EXPECT_TRUE(view_.lines[7].starts_with("PROG.MD5.sig 數位簽章驗證成功 (")) << view_.lines[7];
  EXPECT_EQ(view_.lines[8], "稽核簽章中 ...");
  EXPECT_EQ(view_.lines[9], "簽章吻合,無需更新 ...");
  EXPECT_EQ(outcome.abandoned_slots, 0);
}

// A server that gives no sizes must not make the list or the .sig unbounded.
TEST_F(SignedReleaseTest, ListOrSigWithoutSizeIsBounded) {
  PyFtpServer::Options options;
  options.no_size = true;
  // A second server beside the fixture's; server_ is still needed to build the release that is
  // copied over.
  PyFtpServer no_size(options);
  struct Case {
    const char* name;
    // The one file that is blown up; the rest of the release stays as signed.
    std::string file;
    uint64_t size;
    Lines want;
  };
  // 80 << 20 is 83,886,080 bytes. An oversized list is given up before the .sig is asked for, so
  // its case has a single line, while the second case gets as far as the .sig.
  const Case cases[] = {
      {"a list of 80 MiB", "Prog/PROG.MD5", uint64_t{80} << 20,
       {"無法取得 PROG.MD5 稽核列表"}},
      {"a .sig of 100 MB", "Prog/PROG.MD5.sig", 100'000'000,
       {"取得 PROG.MD5.sig 數位簽章", "PROG.MD5.sig 數位簽章格式錯誤"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRelease(kRelease2, "2026-12-16T02:00:00Z");
    // The helpers write only to server_, so the complete release, list and signature included, is
    // copied from there.
    for (const char* name : {"prog", "sub/a.dat", "blob", "PROG.MD5", "PROG.MD5.sig"}) {
      no_size.PutFile(std::string("Prog/") + name, server_.GetFile(std::string("Prog/") + name));
    }
    // Extends the real content with zero bytes on the server's disk.
    fs::resize_file(no_size.root() + "/" + c.file, c.size);
    ReplaceInstalledTree(kRelease1);
    view_.lines.clear();
    ProgramSlot slot = Slot(install_, public_key_);
    slot.ftp_server = no_size.host();
    slot.ftp_user = no_size.user();
    slot.ftp_password = no_size.password();

    const updater::UpdateOutcome outcome = Update({slot});

    Lines head = SlotHead();
    // The connect line is the only one in the head that names the server.
    head[3] = "連接 FTP Server " + no_size.host();
    EXPECT_EQ(view_.lines, Concat({head, c.want, {kClosing}}));
    EXPECT_EQ(outcome.abandoned_slots, 1);
    EXPECT_EQ(InstalledTree(), kRelease1) << "no list left in the install folder";
  }
}

// A file swapped on the server for one with the same MD5 (a real collision)
// and so the same AuditLine: MD5 alone installs it; a signed slot refuses it
// by its SHA-256 and keeps the installed file; a signed slot that installs
// only whole releases keeps the whole old release.
TEST_F(SignedReleaseTest, FileWithTheSameMd5ButAnotherSha256IsRefused) {
  const std::string forged = kCollisionB + kSuffix;
  // The pair is checked before use: were the MD5s different or the SHA-256s equal, the cases below
  // would prove nothing. Both files lie outside the install folder.
  WriteFileBytes(base_.File("a"), kCollisionA + kSuffix);
  WriteFileBytes(base_.File("b"), forged);
  ASSERT_EQ(GetFileMD5(base_.File("a")), GetFileMD5(base_.File("b")));
  ASSERT_NE(Sha256OfFile(base_.File("a")), Sha256OfFile(base_.File("b")));

  enum Kind { kUnsigned, kSigned, kSignedWhole };
  for (const Kind kind : {kUnsigned, kSigned, kSignedWhole}) {
    SCOPED_TRACE(kind == kUnsigned ? "unsigned slot" : kind == kSigned ? "signed slot" : "signed, whole");
    PublishSigned(kRelease2);
    // Swapped after publishing, so list and signature stay genuine and only the content of blob is
    // wrong. The signature check passes, and the mismatch shows only when the file itself is
    // downloaded.
    server_.PutFile("Prog/blob", forged);
    ReplaceInstalledTree(kRelease1);
    view_.lines.clear();

    ProgramSlot slot = Slot(install_, kind == kUnsigned ? "" : public_key_);
    slot.whole_release = kind == kSignedWhole;
    const updater::UpdateOutcome outcome = Update({slot});

    // Expected results, starting from release 1: the unsigned slot gets all of release 2 with the
    // forged blob; the signed one gets prog and sub/a.dat and keeps its old blob, 2 updated and 1
    // failed; the whole-release one stays at release 1, 0 updated and 1 failed.
    Tree want = kRelease2;
    if (kind == kUnsigned) {
      want["blob"] = forged;  // what MD5 alone lets through
      EXPECT_EQ(outcome.failed_files, 0);
    } else {
      want["blob"] = kRelease1.at("blob");
      if (kind == kSignedWhole) want = kRelease1;
      EXPECT_EQ(outcome.failed_files, 1);
      EXPECT_EQ(outcome.updated_files, kind == kSigned ? 2 : 0);
      EXPECT_NE(std::find(view_.lines.begin(), view_.lines.end(), "下載 blob 失敗"),
                view_.lines.end());
      // The line about keeping the old release has to appear for the whole-release slot and must
      // be absent for the plain signed one, which did change.
      EXPECT_EQ(std::find(view_.lines.begin(), view_.lines.end(),
                          updater::kReleaseKeptOldLine) != view_.lines.end(),
                kind == kSignedWhole);
    }
    EXPECT_EQ(InstalledTree(), want);
  }
}

TEST_F(SignedReleaseTest, UnsignedSlotBesideASignedOneWorksAsBefore) {
  const std::string other = base_.File("Apps/Other/");
  RecordingView publish_view;
  ASSERT_EQ(Publish({{"prog", "other 2"}}, "", publish_view, other).outcome,
            publisher::PublishOutcome::kCompleted);
  // An unsigned publish logs the configuration lines as always and leaves
  // no .sig; a stray one on the server is never read by an unsigned slot.
  EXPECT_EQ(publish_view.lines[8], "ftp_password_N =");
  EXPECT_EQ(publish_view.lines[9], "");
  EXPECT_FALSE(fs::exists(server_.root() + "/Other/PROG.MD5.sig"));
  server_.PutFile("Other/PROG.MD5.sig", "garbage");
  PublishSigned(kRelease2);
  // Both folders still hold the releases just published from them, so each gets an older tree;
  // otherwise there would be nothing to update.
  ReplaceInstalledTree({{"prog", "other 1"}}, other);
  ReplaceInstalledTree(kRelease1);

  const updater::UpdateOutcome outcome =
      Update({Slot(other, ""), Slot(install_, public_key_)});

  // Ten lines, with the comparison directly after the list fetch: no .sig line in between shows
  // that the stray file was not asked for. This slot is passed first, so its lines open the log.
  const Lines unsigned_slot = Concat({SlotHead("Other"),
                                      {"稽核簽章中 ...", "簽章不符合,即將進行更新 ...",
                                       "/Other/prog\t更新 (1/1)", "啟動 prog 執行中 ..."}});
  // Keeps the iterator arithmetic below within the log, and shows that the signed slot logged
  // something too.
  ASSERT_GT(view_.lines.size(), unsigned_slot.size());
  EXPECT_EQ(Lines(view_.lines.begin(), view_.lines.begin() + unsigned_slot.size()),
            unsigned_slot);
  EXPECT_EQ(outcome.abandoned_slots, 0);
  // One file of Other and three of Prog.
  EXPECT_EQ(outcome.updated_files, 4);
  EXPECT_EQ(InstalledTree(other), (Tree{{"prog", "other 2"}}));
  EXPECT_EQ(InstalledTree(), kRelease2);
}

TEST_F(SignedReleaseTest, BadPublicKeyTextAbandonsTheSlot) {
  PublishSigned(kRelease2);
  // Too few digits, another prefix, and a prefix with nothing behind it. Only a completely empty
  // text means an unsigned slot; a key that is set but malformed must not fall back to that.
  for (const char* key : {"ed25519:1234", "ssh-ed25519 AAAA", "ed25519:" /* empty key */}) {
    SCOPED_TRACE(key);
    ReplaceInstalledTree(kRelease1);
    view_.lines.clear();
    const updater::UpdateOutcome outcome = Update({Slot(install_, key)});
    // The reason follows the head directly, with no .sig fetch line: the key text is refused
    // before the signature is downloaded.
    EXPECT_EQ(view_.lines,
              Concat({SlotHead(), {"公開金鑰格式錯誤,無法驗證 PROG.MD5.sig 數位簽章", kClosing}}));
    EXPECT_EQ(outcome.abandoned_slots, 1);
    EXPECT_EQ(InstalledTree(), kRelease1);
  }
}

TEST_F(SignedReleaseTest, PublisherRefusesASecretKeyItCannotTrust) {
  // The working key text serves the first two cases, so there only the file mode can be the
  // reason. The other two have mode 0600, which leaves the content as the reason.
  const std::string good = ReadFileBytes(key_file_);
  struct Case {
    const char* name;
    std::string content;
    fs::perms mode;
    const char* want_in_line;
  };
  const Case cases[] = {
      {"readable by others", good, fs::perms(0644), "mode 0644"},
      {"group writable", good, fs::perms(0620), "mode 0620"},
      {"public key instead", ReadFileBytes(base_.File("release.pub")), fs::perms(0600),
       "no secret key"},
      {"bad text", "ed25519-secret:not hex\n", fs::perms(0600), "no secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = base_.File(std::string("bad-") + c.name);
    WriteFileBytes(file, c.content);
    // Set explicitly after writing, because the mode of a new file depends on the umask.
    fs::permissions(file, c.mode);
    RecordingView view;
    const publisher::PublishResult result = Publish(kRelease2, file, view);
    EXPECT_EQ(result.outcome, publisher::PublishOutcome::kRefused);
    // The refusal is the only line, so the publisher stopped before it logged anything else.
    ASSERT_EQ(view.lines.size(), 1u);
    EXPECT_TRUE(view.lines[0].starts_with("無法使用簽署金鑰: ")) << view.lines[0];
    EXPECT_NE(view.lines[0].find(c.want_in_line), std::string::npos) << view.lines[0];
    // Can be checked after each round because nothing in this test publishes successfully; a
    // single upload would stay and fail the later rounds too.
    EXPECT_TRUE(fs::is_empty(server_.root())) << "nothing published unsigned";
  }
}

// The publisher window signs when TIDE_PUSH.KEY lies beside its program.
TEST(SignKeyBesideExecutableTest, OnlyWhenTheFileIsThere) {
  // The lookup goes by the folder of the running program, here the test binary, not by the working
  // directory. The file is therefore created in the build folder, and the assert below keeps the
  // test from overwriting one that is already there.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "TIDE_PUSH.KEY";
  ASSERT_FALSE(fs::exists(beside)) << "left from an earlier run: " << beside;
  EXPECT_EQ(publisher::SignKeyBesideExecutable(), "");
  // The text is no usable key; only the presence of the file counts here.
  WriteFileBytes(beside.string(), "ed25519-secret:");
  EXPECT_EQ(publisher::SignKeyBesideExecutable(), beside.string());
  // The checks before this are EXPECTs, so the file is removed even when one fails and does not
  // stop the next run.
  fs::remove(beside);
}

// The tools as an operator runs them: tide keygen, tide publish --sign-key,
// tide update with public_key_0, tide verify.
TEST_F(SignedReleaseTest, CommandLineRoundTrip) {
  const std::string secret = base_.File("cli.key");
  const std::string pub = base_.File("cli.pub");
  const test::ProgramOutcome made =
      test::RunProgram({TIDE_BINARY, "keygen", "--secret-key", secret, "--public-key", pub});
  ASSERT_EQ(made.status, 0) << made.err;
  // Drops the newline at the end of the key file, so the text can be searched for in output and
  // written into the INI file.
  const std::string key_text = ReadFileBytes(pub).substr(0, ReadFileBytes(pub).size() - 1);
  EXPECT_NE(made.out.find(key_text), std::string::npos);
  // A second run with the same paths has to fail and leave the first key alone; replacing it would
  // cut off clients configured with its public key.
  const test::ProgramOutcome again =
      test::RunProgram({TIDE_BINARY, "keygen", "--secret-key", secret, "--public-key", pub});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("will not overwrite " + secret), std::string::npos) << again.err;

  // A key open to others stops tide publish before it asks for anything.
  ReplaceInstalledTree(kRelease2);
  fs::permissions(secret, fs::perms(0640));
  const test::ProgramOutcome refused = test::RunProgram(
      {TIDE_BINARY, "publish", "--host", server_.host(), "--user", server_.user(),
       "--sign-key", secret, install_ + "prog"},
      {.environment = {"TIDE_FTP_PASSWORD=" + server_.password()}});
  // A refused key ends with status 2, unlike the status 1 of keygen and verify when they refuse.
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("mode 0640"), std::string::npos) << refused.err;
  // Checked before the successful publish below, after which the folder is no longer empty.
  EXPECT_TRUE(fs::is_empty(server_.root()));
  fs::permissions(secret, fs::perms(0600));

  ReplaceInstalledTree(kRelease2);
  const test::ProgramOutcome published = test::RunProgram(
      {TIDE_BINARY, "publish", "--host", server_.host(), "--user", server_.user(),
       "--sign-key", secret, install_ + "prog"},
      {.environment = {"TIDE_FTP_PASSWORD=" + server_.password()}});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  // The printed block can be copied into the updater's configuration: the public key comes right
  // after the password line, and an empty line ends the block.
  EXPECT_NE(published.out.find("ftp_password_N =\npublic_key_N =" + key_text + "\n\n"),
            std::string::npos)
      << published.out;

  // The operator checks the release as the server holds it.
  const std::string check = base_.File("check/");
  WriteFileBytes(check + "PROG.MD5", server_.GetFile("Prog/PROG.MD5"));
  WriteFileBytes(check + "PROG.MD5.sig", server_.GetFile("Prog/PROG.MD5.sig"));
  const test::ProgramOutcome verified = test::RunProgram(
      {TIDE_BINARY, "verify", install_, "--public-key", pub, "--signature",
       check + "PROG.MD5.sig"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("3 file(s) checked, 0 do not match"), std::string::npos)
      << verified.out;
  // The release is Prog's: checked as another folder's, it is refused.
  fs::create_directories(base_.File("Apps/Other"));
  // The folder name decides which program is expected, so "Other" does not fit the signed "Prog",
  // although key and signature are valid. The message is the whole output: no file is checked
  // after it.
  const test::ProgramOutcome other = test::RunProgram(
      {TIDE_BINARY, "verify", base_.File("Apps/Other"), "--public-key", pub, "--signature",
       check + "PROG.MD5.sig"});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_EQ(other.out, check + "PROG.MD5.sig is for another program (Prog, PROG.MD5; not Other, "
                               "PROG.MD5)\n");

  ReplaceInstalledTree(kRelease1);
  const std::string ini = base_.File("TIDE_PULL.INI");
  // Slot 0 in the form the command line reads it. public_key_0 is what makes it a signed slot; the
  // key is the one from keygen, not the fixture's public_key_.
  WriteFileBytes(ini, "[Tide_Pull]\ninstall_directory_0=" + install_ +
                          "\nprogram_name_0=prog.none\ncheck_file_0=PROG.MD5\n"
                          "ftp_server_0=" + server_.host() + "\nftp_user_0=" +
                          server_.user() + "\nftp_password_0=" + server_.password() +
                          "\npublic_key_0=" + key_text + "\n");
  const test::ProgramOutcome updated = test::RunProgram({TIDE_BINARY, "update", "--ini", ini});
  EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_NE(updated.out.find("PROG.MD5.sig 數位簽章驗證成功"), std::string::npos) << updated.out;
  EXPECT_EQ(InstalledTree(), kRelease2);

  // The installed folder changed by hand no longer verifies.
  WriteFileBytes(install_ + "blob", kCollisionB + kSuffix);
  // The blob now has the listed MD5 but another SHA-256, so only the signed digest can tell. This
  // call gives --public-key the key text, the earlier ones a file name; both forms have to work.
  const test::ProgramOutcome tampered = test::RunProgram(
      {TIDE_BINARY, "verify", install_, "--public-key", key_text, "--signature",
       check + "PROG.MD5.sig"});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.out.find(install_ + "blob differs (SHA-256; its MD5 matches)"),
            std::string::npos)
      << tampered.out;
}

}  // namespace
}  // namespace tide
