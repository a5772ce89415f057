// The move pass of a slot that installs only whole releases: every changed
// file was fetched and verified into its part file first; here they all go
// in at once, or none does. The pass is written down first in the install
// folder's journal (kJournalName), so that a run killed in the middle of it
// leaves enough for the next run to complete it, or to undo it, before that
// run lists the folder. Every file is reached from the install folder's
// handle without following links. Called from the update run's thread.
#ifndef TIDE_UPDATER_WHOLE_RELEASE_H_
#define TIDE_UPDATER_WHOLE_RELEASE_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tide::updater {

// How a pass ended, or what the next run made of one cut short.
enum class JournalOutcome {
  kNone,        // no journal: no pass was cut short
  kCompleted,   // every file went in: the new release is in
  kRolledBack,  // a move failed and the pass was undone (or had not begun)
  kStuck,       // it could be neither finished nor undone: the journal and
                // the working files it names stay for another try, and the
                // files may be a mix of the two releases
  kStuckWhole,  // as kStuck, but the files are one release all the same (or
                // no working file of a pass is left): the program may run
  kUnreadable,       // a journal of another format, or no file at its name
                     // (a folder, a link): left alone as for kStuck
  kUnreadableWhole,  // ... and no working file of a pass is left in the
                     // install folder: the program may run
};

// Whether the program of a slot whose pass ended so may run on its files.
inline bool LeftWhole(JournalOutcome outcome) {
  return outcome != JournalOutcome::kStuck && outcome != JournalOutcome::kUnreadable;
}
// Whether the pass could be neither finished nor undone.
inline bool Stuck(JournalOutcome outcome) {
  return outcome == JournalOutcome::kStuck || outcome == JournalOutcome::kStuckWhole ||
         outcome == JournalOutcome::kUnreadable || outcome == JournalOutcome::kUnreadableWhole;
}

// The lines a whole-release slot logs.
// A changed file failed: nothing of the release went in.
inline constexpr char kReleaseKeptOldLine[] = "有檔案下載失敗,不安裝此版本,維持原版本";
// Every changed file verified: the move pass begins.
inline constexpr char kReleaseInstallingLine[] = "全部檔案驗證完成,安裝新版本 ...";
// A move failed and the pass was undone.
inline constexpr char kReleaseUndoneLine[] = "無法安裝新版本,已還原原版本";
// A move failed and so did undoing it: the next run takes it up again.
inline constexpr char kReleaseStuckLine[] = "無法安裝新版本,下次更新時再完成";
// The next run found a pass cut short, and finished or undid it.
inline constexpr char kPassCompletedLine[] = "完成上次中斷的安裝";
inline constexpr char kPassUndoneLine[] = "還原上次中斷的安裝";
// ... or could do neither: the slot is left alone.
inline constexpr char kPassStuckLine[] = "無法完成上次中斷的安裝,略過此程式";
// A pass that could be neither finished nor undone left the files a mix of
// the two releases: the program is not started on them.
inline constexpr char kMixLeftStoppedLine[] = "程式檔案可能新舊版本混雜,不啟動程式,下次更新時再處理";
// Followed by the journal's path: one this updater cannot take up. Once the
// operator has seen the files are whole, it may go.
inline constexpr char kJournalUnreadableLine[] = "無法讀取安裝記錄,確認程式檔案完整後可移除此檔: ";

// A verified file waiting in its part file (PartNameFor(file_name)) beside
// the file it replaces.
struct StagedFile {
  std::string folder;     // below the install folder ("" at its top)
  std::string file_name;  // a bare name
  bool operator==(const StagedFile&) const = default;
};

// Moves every staged file into place. A file it replaces is first renamed
// to its aside name (AsideNameFor), which also lets a running executable
// (the updater's own, on Windows) give way; once every file is in, the
// journal goes and the aside copies are removed (one still running is
// recorded for a later start, as RecordAside does). When a move fails,
// the files moved so far are put back and the part files removed: the
// install is as before the pass (kRolledBack; kStuck when even that failed,
// the journal then left for the next run). `before_step` (for tests) is
// called before each change on disk with its number, from 0.
JournalOutcome InstallWholeRelease(const std::string& install_directory,
                                   const std::vector<StagedFile>& files,
                                   const std::function<void(int)>& before_step = {});

// Removes the part files of `files`; what cannot go stays for the next
// start's clean-up.
void RemoveStagedParts(const std::string& install_directory, const std::vector<StagedFile>& files);

// What a slot's take-up of a pass does without a journal to read.
struct WithoutJournal {
  // A whole-release slot's: settles what the working files' names tell
  // (SettlePassWithoutJournal) when the journal is missing, or was cut short
  // after the moves began. Else nothing without a journal, and a journal cut
  // short after the moves began is kStuck.
  bool whole_release = false;
  std::vector<std::string> other_installs;  // not entered
};

// Completes the pass a killed run left in `install_directory` or, when a
// move fails, undoes it; removes the journal. Run before anything else
// touches the folder's files (the part files it needs included).
JournalOutcome FinishInterruptedPass(const std::string& install_directory,
                                     const WithoutJournal& settle = {});

// Settles the pass a whole-release slot's run left when its journal is gone
// (deleted, or cut short after the moves began): the aside copies no record
// names are found by their names, each beside the file it stands for. While
// part files are left, moves were still to come, and every old copy is put
// back (kRolledBack: each file is old, but for new files that went in,
// which the slot's update then completes); with none left, every file went
// in, and the old copies are removed (kCompleted). kStuck when a copy can
// be neither (its file's name stands empty); kNone when no copy is left.
// The folders of `other_installs` (nested slots) are not entered.
JournalOutcome SettlePassWithoutJournal(const std::string& install_directory,
                                        const std::vector<std::string>& other_installs);

// What the text of a journal says, as a run reads it: whole, written only
// in part (no move had begun), or not one this updater takes up; for a whole
// one, its files ("/" between the folder's names) with whether each
// replaced one, and whether the pass goes back.
struct JournalText {
  enum class Form { kWhole, kCutShort, kForeign };
  Form form = Form::kForeign;
  std::vector<std::pair<StagedFile, bool>> files;
  bool undoing = false;
};
JournalText ReadJournalText(const std::string& text);
// The text a pass writes for `journal` (whole; LF line ends).
std::string WriteJournalText(const JournalText& journal);

// Whether a move pass stands in `install_directory`: something at the
// journal's name. Without one, the files of a whole-release slot are one
// release (what a pass fetched waits only in part files).
bool PassUnderWay(const std::string& install_directory);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_WHOLE_RELEASE_H_
