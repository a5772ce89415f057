// The operator's choice of what to publish: the main executable (which fixes
// the source folder and the AuditList name) and one file name to leave out.
#ifndef TIDE_PUBLISHER_SOURCE_SELECTION_H_
#define TIDE_PUBLISHER_SOURCE_SELECTION_H_

#include <string>

namespace tide::publisher {

inline constexpr char kWindowCaption[] = "程式更新上傳";
inline constexpr char kFileMissingMessage[] =
    "所選擇的檔案不存在,請重新選擇 !!!";
inline constexpr char kRootFolderMessage[] = "至少需有一工作目錄才符合工作模式";

struct SourceSelection {
  std::string main_executable_path;
  std::string source_folder;         // ends in the separator
  std::string main_executable_name;
  std::string audit_list_name;
  std::string skip_name;             // kept across choices and runs
};

// Splits selection.main_executable_path at its last `separator` into the
// source folder, the main executable name and the AuditList name. Returns
// false (nothing set) when the file lies in a root folder: a drive's root on
// Windows; "/" or a folder directly under "/" on POSIX (the program folder
// needs a name in front of its own). A path without `separator` is refused
// too. The skip name is never touched.
bool Parse_FilePathName(SourceSelection& selection, char separator);

// The AuditList name of a main executable name: upper-cased, every ".EXE"
// replaced by ".MD5"; a name with no ".EXE" gets ".MD5" appended, so the
// chosen file is never overwritten.
std::string AuditListName(const std::string& main_executable_name);

// The bare file name picked in the file list: `picked_path` with every
// occurrence of the source folder removed.
std::string SkipNameFromPick(const std::string& picked_path,
                             const std::string& source_folder);

}  // namespace tide::publisher

#endif  // TIDE_PUBLISHER_SOURCE_SELECTION_H_
