// The move pass of a whole release on real files: cut short at each of its
// steps (as a killed run leaves it), then finished by the next run; a move
// that fails puts every file back; a journal written only in part or not
// ours. The runs that cut transfers and kill the real program are in
// whole_release_test.py.
#include "updater/whole_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/release/config.h"
#include "common/release/path_mapping.h"
#include "common/release/working_names.h"
#include "tests/support/file_bytes.h"
#include "tests/support/file_faults.h"
#include "tests/support/recording_environment.h"
#include "tests/support/recording_view.h"
#include "tests/support/scoped_temp_dir.h"
#include "updater/update_run.h"
#include "updater/working_files.h"

namespace tide::updater {
namespace {

namespace fs = std::filesystem;

struct Cut {};  // thrown by a step hook: the run ends there, as if killed

constexpr char kSep = kLocalSeparator;

class WholeReleaseTest : public ::testing::Test {
 protected:
  WholeReleaseTest() : install_(dir_.File("apps/Prog/")), root_(dir_.path() / "apps" / "Prog") {
    Reset();
  }

  // The old release installed (two files to replace, one in a folder; one
  // file kept) and the new one staged (the two and one new in a new folder).
  void Reset() {
    fs::remove_all(root_);
    for (const char* name : {"a.dll", "bin/b.exe"})
      dir_.Write(Relative(name), std::string("old ") + name);
    dir_.Write(Relative("keep.txt"), "kept");
    Stage();
  }

  static fs::path Relative(const std::string& name) {
    return fs::path("apps/Prog") / fs::u8path(name);
  }

  // The part files of the new release, as the downloads leave them.
  void Stage() {
    files_ = {{"", "a.dll"}, {"bin", "b.exe"}, {std::string("data") + kSep + "new", "c.txt"}};
    for (const auto& [folder, name] : files_) {
      const std::string slash_folder =
          folder.empty() ? "" : fs::path(folder).generic_string() + "/";
      dir_.Write(Relative(slash_folder + PartNameFor(name)), "new " + name);
    }
  }

  // "old", "new", or what is wrong: a mix, or a working file left.
  std::string State() const {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with(kWorkingPrefix)) {
        return "left " + entry.path().string();
      }
    }
    return Release();
  }

  // "old", "new", or what is wrong with the program's files ("a mix", one
  // damaged or missing); working files are not looked at.
  std::string Release() const {
    if (test::ReadFileBytes(root_ / "keep.txt") != "kept") return "keep.txt changed";
    int old_count = 0, new_count = 0;
    for (const char* name : {"a.dll", "bin/b.exe", "data/new/c.txt"}) {
      const fs::path path = root_ / fs::u8path(name);
      if (!fs::is_regular_file(path)) {
        (std::string(name) == "data/new/c.txt" ? old_count : new_count) += 100;
        continue;
      }
      const std::string content = test::ReadFileBytes(path);
      if (content == std::string("old ") + name)
        ++old_count;
      else if (content == "new " + fs::u8path(name).filename().string())
        ++new_count;
      else
        return std::string("damaged ") + name;
    }
    if (new_count == 0) return "old";
    if (old_count == 0) return "new";
    return "a mix";
  }

  test::ScopedTempDir dir_;
  std::string install_;
  fs::path root_;
  std::vector<StagedFile> files_;
};

TEST_F(WholeReleaseTest, EveryFileGoesInAndNothingOfThePassStays) {
  EXPECT_EQ(InstallWholeRelease(install_, files_), JournalOutcome::kCompleted);
  EXPECT_EQ(State(), "new");
  EXPECT_EQ(FinishInterruptedPass(install_), JournalOutcome::kNone);
}

// A run killed before any step of the pass, or between two: the next run
// finishes the pass and the install is the new release, whole.
TEST_F(WholeReleaseTest, CutAtEveryStepTheNextRunFinishesThePass) {
  int steps = 0;
  ASSERT_EQ(InstallWholeRelease(install_, files_, [&](int) { ++steps; }),
            JournalOutcome::kCompleted);
  ASSERT_GT(steps, 4);
  for (int cut = 0; cut < steps; ++cut) {
    SCOPED_TRACE("cut before step " + std::to_string(cut));
    Reset();
    EXPECT_THROW(InstallWholeRelease(install_, files_,
                                     [&](int step) {
                                       if (step == cut) throw Cut{};
                                     }),
                 Cut);
    EXPECT_TRUE(fs::exists(root_ / kJournalName));
    EXPECT_EQ(FinishInterruptedPass(install_), JournalOutcome::kCompleted);
    RemoveStaleWorkingFiles(install_);
    EXPECT_EQ(State(), "new");
  }
}

// A move that fails, in the pass or in the next run's finishing of it, puts
// every file back: the install is the old release, whole.
TEST_F(WholeReleaseTest, AMoveThatFailsPutsEveryFileBack) {
  // A folder (not empty) where the new file must go: no move can replace it.
  const auto block_new_file = [&] { dir_.Write(Relative("data/new/c.txt/inside"), "x"); };
  int steps = 0;
  ASSERT_EQ(InstallWholeRelease(install_, files_, [&](int) { ++steps; }),
            JournalOutcome::kCompleted);
  Reset();
  // In the pass: blocked just before the last move.
  EXPECT_EQ(InstallWholeRelease(install_, files_,
                                [&](int step) {
                                  if (step == steps - 2) block_new_file();
                                }),
            JournalOutcome::kRolledBack);
  fs::remove_all(root_ / "data" / "new" / "c.txt");
  EXPECT_EQ(State(), "old");

  // In the next run: cut after the first moves, then blocked.
  Stage();
  EXPECT_THROW(InstallWholeRelease(install_, files_,
                                   [&](int step) {
                                     if (step == 3) throw Cut{};
                                   }),
               Cut);
  block_new_file();
  EXPECT_EQ(FinishInterruptedPass(install_), JournalOutcome::kRolledBack);
  RemoveStaleWorkingFiles(install_);
  fs::remove_all(root_ / "data" / "new" / "c.txt");
  EXPECT_EQ(State(), "old");
}

TEST_F(WholeReleaseTest, AJournalCutShortOrNotOursMovesNothing) {
  struct Case {
    const char* text;
    JournalOutcome want;
  };
  const Case cases[] = {
      // Killed while it was written: nothing had moved; the parts go.
      {"tide-journal 1\no\ta.dll\n", JournalOutcome::kRolledBack},
      {"tide-journal 1\no\ta.dll\nn\tdata/new/c.t", JournalOutcome::kRolledBack},
      {"", JournalOutcome::kRolledBack},
      // Not one of ours, or naming what no update installs: left alone.
      {"something else\nend\n", JournalOutcome::kUnreadable},
      {"tide-journal 2\no\ta.dll\nend\n", JournalOutcome::kUnreadable},
      {"tide-journal 1\no\t.tide~lock\nend\n", JournalOutcome::kUnreadable},
      {"tide-journal 1\nx\ta.dll\nend\n", JournalOutcome::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Stage();
    test::WriteFileBytes(root_ / kJournalName, c.text);
    EXPECT_EQ(FinishInterruptedPass(install_), c.want);
    if (c.want == JournalOutcome::kUnreadable) {
      EXPECT_TRUE(fs::exists(root_ / kJournalName));
      fs::remove(root_ / kJournalName);
    }
    RemoveStaleWorkingFiles(install_);
    EXPECT_EQ(State(), "old");
  }
}

// A pass cut at any step whose journal is then deleted, or cut short: a
// whole-release slot settles it by the names of its working files alone.
// Where the file system has hard links no file's name ever stands empty, so
// it always can; elsewhere a file caught between its two moves keeps the
// pass stuck (the slot is left, its program stopped).
TEST_F(WholeReleaseTest, APassWhoseJournalIsLostIsSettledByTheNamesOfItsFiles) {
  int steps = 0;
  ASSERT_EQ(InstallWholeRelease(install_, files_, [&](int) { ++steps; }),
            JournalOutcome::kCompleted);
  for (const bool deleted : {true, false}) {
    for (int cut = 0; cut < steps; ++cut) {
      SCOPED_TRACE((deleted ? "deleted, cut before step " : "cut short, before step ") +
                   std::to_string(cut));
      Reset();
      EXPECT_THROW(InstallWholeRelease(install_, files_,
                                       [&](int step) {
                                         if (step == cut) throw Cut{};
                                       }),
                   Cut);
      const fs::path journal = root_ / kJournalName;
      if (deleted) {
        fs::remove(journal);
      } else {
        const std::string text = test::ReadFileBytes(journal);
        test::WriteFileBytes(journal, text.substr(0, text.size() / 2));
      }
      const JournalOutcome pass = FinishInterruptedPass(install_, {true, {}});
      if (pass == JournalOutcome::kStuck) {
        EXPECT_EQ(kLocalSeparator, '\\') << "a name stood empty with hard links at hand";
        continue;
      }
      RemoveStaleWorkingFiles(install_);
      const std::string state = State();
      EXPECT_TRUE(state == "old" || state == "new") << state;
      EXPECT_EQ(pass == JournalOutcome::kCompleted, state == "new");
    }
  }
}

// The disk refuses every operation of one kind (or of any kind) from the
// K-th on, for every K, during the pass and again during the next run's
// take-up: the program may run only on one release (every file old, or
// every one new), and a run with a sound disk then ends the pass, with no
// file lost and no working file left.
TEST_F(WholeReleaseTest, EveryFaultFromTheKthOnLeavesOneReleaseOrAStoppedProgram) {
  for (const test::FaultKind& kind : test::kFaultKinds) {
    test::FileFaults faults(kind);
    Reset();
    faults.Arm(-1);
    ASSERT_EQ(InstallWholeRelease(install_, files_), JournalOutcome::kCompleted);
    const int count = faults.seen();
    for (int fail_from = 0; fail_from <= count; ++fail_from) {
      SCOPED_TRACE(std::string(kind.name) + " operations fail from " + std::to_string(fail_from));
      Reset();
      faults.Arm(fail_from);
      const JournalOutcome pass = InstallWholeRelease(install_, files_);
      const std::string release = Release();
      if (LeftWhole(pass)) {
        EXPECT_TRUE(release == "old" || release == "new") << release;
      }
      if (pass == JournalOutcome::kCompleted) {
        EXPECT_EQ(release, "new");
      }
      if (pass == JournalOutcome::kRolledBack) {
        EXPECT_EQ(release, "old");
      }
      // The next run meets the same disk: from its first such operation on.
      faults.Arm(0);
      const JournalOutcome again = FinishInterruptedPass(install_);
      if (LeftWhole(again)) {
        EXPECT_TRUE(Release() == "old" || Release() == "new") << Release();
      }
      // Then a sound one.
      faults.Disarm();
      EXPECT_FALSE(Stuck(FinishInterruptedPass(install_)));
      RemoveStaleWorkingFiles(install_);
      const std::string state = State();
      EXPECT_TRUE(state == "old" || state == "new") << state;
      if (pass == JournalOutcome::kCompleted) {
        EXPECT_EQ(state, "new");
      }
    }
  }
}

// Slots of `folders` whose server is down.
Config SlotsAt(const std::vector<std::string>& folders) {
  Config config;
  config.slot_count = static_cast<int>(folders.size());
  for (size_t s = 0; s < folders.size(); ++s) {
    ProgramSlot& slot = config.slots[s];
    slot.install_directory = folders[s];
    slot.program_name = "prog";
    slot.check_file = "PROG.MD5";
    slot.ftp_server = "127.0.0.1:1";
    slot.whole_release = true;
  }
  return config;
}

// A journal the run can neither finish nor undo: the slot is left before
// anything is listed or fetched, and says so. Its program runs again only
// when no working file of a pass is left (the files are one release); a
// journal it cannot read is named for the operator.
TEST_F(WholeReleaseTest, AStuckJournalAbandonsTheSlotBeforeAnyConnection) {
  struct Case {
    const char* what;
    std::string journal;  // as a file, or "<folder>"
    bool staged;          // the part files of a pass left
    bool started;
    bool named;
  };
  const Case cases[] = {
      {"foreign, part files left", "not ours\n", true, false, true},
      {"a newer format, nothing left", "tide-journal 2\nend\n", false, true, true},
      {"a folder at its name", "<folder>", false, true, true},
      {"a move that fails again", "tide-journal 1\no\ta.dll\nend\n", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    if (!c.staged) RemoveStagedParts(install_, files_);
    if (c.journal == "<folder>") {
      fs::create_directories(root_ / kJournalName / "x");
    } else {
      test::WriteFileBytes(root_ / kJournalName, c.journal);
    }
    const Config config = SlotsAt({install_});
    test::RecordingView view;
    test::RecordingUpdaterEnvironment env;
    std::vector<SlotRecord> records;
    UpdateMode mode;
    mode.records = &records;
    // The part file's move fails: a folder (not empty) where a.dll goes.
    if (!c.named) {
      fs::remove(root_ / "a.dll");
      fs::create_directories(root_ / "a.dll" / "x");
      test::WriteFileBytes(root_ / AsideNameFor("a.dll"), "old a.dll");
    }
    const UpdateOutcome outcome = Check_Upgrade(config, view, env, false, mode);
    EXPECT_EQ(outcome.abandoned_slots, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].abandoned_at, kStepJournal);
    const auto logged = [&](const std::string& line) {
      return std::find(view.lines.begin(), view.lines.end(), line) != view.lines.end();
    };
    EXPECT_TRUE(logged(kPassStuckLine));
    EXPECT_EQ(logged(kJournalUnreadableLine + install_ + kJournalName), c.named);
    EXPECT_EQ(logged(kMixLeftStoppedLine), !c.started);
    EXPECT_EQ(env.starts.size(), c.started ? 1u : 0u);
    for (const std::string& line : view.lines) EXPECT_EQ(line.find("FTP Server"), std::string::npos);
    EXPECT_TRUE(fs::exists(root_ / kJournalName));
    fs::remove_all(root_ / kJournalName);
    fs::remove_all(root_ / "a.dll");
  }
}

// A slot whose install folder holds another slot's: the outer slot's
// clean-up leaves the inner one's cut pass alone, and the inner slot then
// finishes it whole.
TEST_F(WholeReleaseTest, TheCleanUpOfAnOuterSlotLeavesANestedSlotsPass) {
  EXPECT_THROW(InstallWholeRelease(install_, files_,
                                   [&](int step) {
                                     if (step == 2) throw Cut{};
                                   }),
               Cut);
  const Config config = SlotsAt({dir_.File("apps/"), install_});
  test::RecordingView view;
  test::RecordingUpdaterEnvironment env;
  Check_Upgrade(config, view, env, false, UpdateMode{});
  EXPECT_NE(std::find(view.lines.begin(), view.lines.end(), kPassCompletedLine), view.lines.end());
  EXPECT_EQ(State(), "new");
}

// A journal saved again with CR LF is still this updater's: the pass ends.
TEST_F(WholeReleaseTest, AJournalWithCrLfIsTakenUp) {
  test::WriteFileBytes(root_ / kJournalName,
                       "tide-journal 1\r\no\ta.dll\r\no\tbin/b.exe\r\nn\tdata/new/c.txt\r\nend\r\n");
  EXPECT_EQ(FinishInterruptedPass(install_), JournalOutcome::kCompleted);
  RemoveStaleWorkingFiles(install_);
  EXPECT_EQ(State(), "new");
}

}  // namespace
}  // namespace tide::updater
