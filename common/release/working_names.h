// The names of the updater's own working files in an install folder: the
// part file a download goes into, the aside copy of a running executable
// (Windows), the record of those aside copies, and the lock that keeps one
// run per install folder. Every such name starts with kWorkingPrefix, which
// no name the updater may install starts with (a published line naming one
// is refused), so a working file can never be mistaken for, or replace, a
// file of the program. Each name fits any file system (well below 255
// bytes) whatever the length of the file it stands for.
#ifndef TIDE_COMMON_RELEASE_WORKING_NAMES_H_
#define TIDE_COMMON_RELEASE_WORKING_NAMES_H_

#include <string>
#include <string_view>

namespace tide {

inline constexpr char kWorkingPrefix[] = ".tide~";
// Held locked (an OS lock on the open file) while a run works on the folder.
inline constexpr char kLockName[] = ".tide~lock";
// One line per aside copy made (a path below the install folder, "/"
// between its names), removed at the next start.
inline constexpr char kAsideRecordName[] = ".tide~aside";
// The journal of a whole-release pass: the files it moves in, kept while the
// pass runs so that the next run completes (or undoes) a pass cut short.
inline constexpr char kJournalName[] = ".tide~journal";
// Held locked while a run changes a release state file in its folder (the
// folder of the configuration file), so that two runs never lose each
// other's records.
inline constexpr char kStateLockName[] = ".tide~state";

// True when a bare file name is one of the working names.
bool IsWorkingName(std::string_view name);

// The part file of `file_name` (a bare name), beside it: the prefix, "p" and
// the MD5 of the name in 32 lower-case hex digits.
std::string PartNameFor(std::string_view file_name);
// The aside copy of `file_name`, beside it: the prefix, "o" and the MD5.
std::string AsideNameFor(std::string_view file_name);
// The patch or compressed copy a new `file_name` is made from, beside it
// while it arrives: the prefix, "d" and the MD5.
std::string DeltaNameFor(std::string_view file_name);

// True when `name` has the form of a part file (prefix, "p", 32 lower-case
// hex digits and nothing else): only the updater makes such names.
bool IsPartName(std::string_view name);
// The same for the form of an aside copy ("o" for "p").
bool IsAsideName(std::string_view name);
// The same for a patch or copy on its way ("d" for "p").
bool IsDeltaName(std::string_view name);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_WORKING_NAMES_H_
