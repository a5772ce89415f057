// The AuditList: one line per file of a program folder, "path TAB digest CR LF",
// written in the order the folder walk meets the files. Both programs build
// their lists with GetFileList and read them with LoadListLines/SplitAuditLine.
#ifndef TIDE_COMMON_RELEASE_AUDIT_LIST_H_
#define TIDE_COMMON_RELEASE_AUDIT_LIST_H_

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/release/config.h"

namespace tide {

// Walks `folder` depth first, sub-folders where they are met, entries in the
// order the file system returns them, and writes one AuditLine per file to
// `out` (bytes exactly: folder path ending in `separator`, sub-folder names
// each followed by `separator`, file name, TAB, 32 upper-case hex digits,
// CR LF). Files whose bare name equals one of `leave_out` (byte for byte) are
// skipped at every depth; empty names leave nothing out. Hidden files are
// listed; a link to a folder (on Windows a junction or a symbolic link) is
// neither walked nor listed; a link to a file is listed with its target's
// digest. A missing folder writes nothing.
// A sub-folder that cannot be listed adds nothing. A file that cannot be read
// throws IoError naming it (kRefuse); the lines written before it stay in `out`.
// The files are hashed on one thread per processor the process may use
// (os::UsableProcessors); the lines still come in walk order, and the lines
// of files after an unreadable one are never written.
//
// A link that points nowhere (or in a loop) is not a file and is not listed.
// A file whose name holds CR or LF cannot be written as an AuditLine, nor
// (on Windows) one whose name the ANSI code page cannot hold: `line_breaks`
// says whether such a file throws (IoError, EncodingError) naming it
// (kRefuse, for a list to publish) or is left out (kLeaveOut, for an
// installed folder, where no published line can name it anyway). kLeaveOut
// also leaves out the updater's working files (working_files.h) in every
// folder.
//
// kLeaveOut also leaves out a file that cannot be read (a socket, FIFO or
// device, a file held without sharing on Windows): one odd file must not
// keep a program from its updates. Such a file, and a folder that cannot be
// listed, are told to `notes` when it is given.
enum class LineBreakNames { kRefuse, kLeaveOut };
struct ListingNotes {
  // A file left out because it cannot be read: its line path and why.
  std::function<void(const std::string& line_path, const std::string& why)> file_left_out;
  // A folder that cannot be listed (or whose listing broke off): its path
  // as the lines would begin with it, and why.
  std::function<void(const std::string& folder_path, const std::string& why)> folder_not_listed;
};
void GetFileList(const std::string& folder,
                 const std::vector<std::string>& leave_out, std::ostream& out,
                 LineBreakNames line_breaks = LineBreakNames::kRefuse,
                 const ListingNotes* notes = nullptr);
// The same with `hash_threads` hashing threads (at least 1).
void GetFileList(const std::string& folder,
                 const std::vector<std::string>& leave_out, std::ostream& out,
                 unsigned hash_threads,
                 LineBreakNames line_breaks = LineBreakNames::kRefuse,
                 const ListingNotes* notes = nullptr);

// The names the updater leaves out for a slot: the check file, "local_" + the
// check file, and the skip file.
std::vector<std::string> UpdaterLeaveOut(const ProgramSlot& slot);

// The names the publisher leaves out: the AuditList's own name and the skip name.
std::vector<std::string> PublisherLeaveOut(const std::string& audit_list_name,
                                           const std::string& skip_name);

// The lines of a list file split at CR, LF or CR LF; a line end at the very
// end does not make an empty last line. Throws IoError when it cannot be read.
std::vector<std::string> LoadListLines(const std::filesystem::path& file);

// The path is the text before the first TAB, the digest the text after it
// (a line without TAB: all of it is the path, the digest is empty).
struct AuditLineFields {
  std::string_view path;
  std::string_view digest;
};
AuditLineFields SplitAuditLine(std::string_view line);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_AUDIT_LIST_H_
