// How a changed file travels: the sync pass decides which published lines
// changed, and a FileSource brings each such line's file into its part file
// (PartNameFor its file name, beside the file it replaces), verifies it
// and hands it to the pass's installer. Today one way: DownloadSource, the
// file itself over FTP (download_source.h). Another way (a patch against the
// installed file, a compressed copy: DeltaSource, delta_source.h) is one
// more FileSource, which falls through to the one it was given (the plain
// download last) when it cannot bring a line's file. Runs on the update run's thread.
#ifndef TIDE_UPDATER_FILE_SOURCE_H_
#define TIDE_UPDATER_FILE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/fs.h"

namespace tide::updater {

// A changed published line's file, and the place it goes.
struct ChangedFile {
  std::string display_name;  // as the log shows it: folder name and path
  std::string position;      // "(i/N)" of its line, for the log
  // Its name in the remote directory the FTP client stands in: the pass
  // changed there before, and a source that goes elsewhere comes back.
  std::string remote_name;
  std::string folder;     // below the install folder ("" at its top)
  std::string file_name;  // a bare name
  std::string part_name;  // PartNameFor(file_name)
  std::string md5;        // the digest field of its line
  // The digest the local list gives the installed file of that path; empty
  // when none is installed. A patch is made for one base content only.
  std::string installed_md5;
  // For a verified signed release, the SHA-256 (lower-case hex) it must
  // also have; null otherwise.
  const std::string* sha256 = nullptr;
  // It waits in its part file for a whole release's move pass, which syncs
  // every part file at once before the first move: its write-back is
  // started as soon as it is downloaded.
  bool staged = false;
};

// What the pass does with a verified part file: installs it at once, or
// keeps it for a whole release's move pass.
class PartFileInstaller {
 public:
  virtual ~PartFileInstaller() = default;
  // Takes `file`'s verified part file, open for reading as `verified`, in
  // `folder` (its folder, reached from the install folder). Throws IoError
  // when it cannot go in; the source takes that for a failed try.
  virtual void Install(const ChangedFile& file, const os::InsideFolder& folder,
                       std::FILE* verified) = 0;
};

// What became of a changed line's file.
struct Brought {
  bool installed = false;  // verified and handed to the installer
  // The size the slot's record names for it: the server's SIZE answer
  // (the transfer size at the end; -1 when not known).
  int64_t size = -1;
  // Which way it came ("patch", "copy" or "file") and the bytes that
  // travelled for it (the patch's, the copy's or the file's size).
  const char* way = "file";
  int64_t bytes = -1;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  // Brings `file` into its part file, verifies it (FileMatches) and hands it
  // to `installer`, with the log lines of its tries. When it cannot, the
  // part file it made is removed again, and what it logged says why. An
  // interruption request throws Interrupted, the part file removed first.
  virtual Brought Bring(const ChangedFile& file, PartFileInstaller& installer) = 0;
  // Called just before Bring(file), once the pass has sent the line's NOOP
  // and CWD and before it reads their replies: a source may send its first
  // commands now, so that a far server answers them all in one round trip.
  // A failure here stops the pass as a failed NOOP does.
  virtual void Prepare(const ChangedFile& file) { (void)file; }
  // The contents a patch this source knows of turns into `md5`: the pass
  // looks them up in the local list to fill ChangedFile::installed_md5.
  virtual std::vector<std::string> PatchBases(std::string_view md5) {
    (void)md5;
    return {};
  }
};

// The line a failed try of a file logs; a refused line too.
std::string FileFailedLine(std::string_view remote_name);

// Whether the file read from `part` (at `part_path`, for messages) has
// `file`'s MD5 and, for a signed release, its SHA-256. Throws IoError when
// it cannot be read.
bool FileMatches(std::FILE* part, const std::string& part_path, const ChangedFile& file);

// Removes `file`'s part file from its folder; whatever stands in the way now
// is not followed, and a failure leaves it for the next start.
void RemovePartFile(const std::string& install_directory, const ChangedFile& file);

}  // namespace tide::updater

#endif  // TIDE_UPDATER_FILE_SOURCE_H_
