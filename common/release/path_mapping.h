// Where each file of a program folder lies on the FTP server. All rules are
// pure functions of their texts and the local separator, so the same rules
// are tested with "\" and "/". Comparisons are byte for byte and every
// replacement replaces all occurrences.
#ifndef TIDE_COMMON_RELEASE_PATH_MAPPING_H_
#define TIDE_COMMON_RELEASE_PATH_MAPPING_H_

#include <string>
#include <string_view>

namespace tide {

// The separator of local paths, and whether local paths that differ only in
// the letter case of ASCII letters name different files: they do on POSIX;
// Windows file systems ignore the case.
#ifdef _WIN32
inline constexpr char kLocalSeparator = '\\';
inline constexpr bool kLocalPathsIgnoreCase = true;
#else
inline constexpr char kLocalSeparator = '/';
inline constexpr bool kLocalPathsIgnoreCase = false;
#endif

// The ProgramFolderName: for a path ending in the separator, the name
// between its last two separators ("C:\Apps\Prog\" gives "Prog"). Other
// inputs follow the backward scan as it stands ("C:\" gives ":").
std::string GetMainDir(std::string_view path, char separator);

// `program_folder` (ends in the separator) with every "<folder_name><sep>" removed.
std::string ParentPath(std::string_view program_folder,
                       std::string_view folder_name, char separator);

// The separator followed by `path_field` with every occurrence of the parent
// path of `program_folder` removed: "\Prog\sub\a.dll".
std::string DisplayName(std::string_view path_field,
                        std::string_view program_folder,
                        std::string_view folder_name, char separator);

struct RemoteLocation {
  std::string directory;  // ends with the server's separator
  std::string file_name;
};

// Splits `display_name` at its last local separator: the remote file name is
// what follows it; the remote directory is `remote_root` followed directly by
// everything up to and including it, written with "\" when `ftp_U_or_W` is 0
// and with "/" for any other value.
RemoteLocation Get_Uri(std::string_view display_name,
                       std::string_view remote_root, int ftp_U_or_W,
                       char separator);

// The longest path field that can name a file: PATH_MAX bytes on POSIX,
// and in UTF-16 units on Windows (whose paths are written with "\").
inline constexpr size_t kMaxPosixPathBytes = 4096;
inline constexpr size_t kMaxWindowsPathUnits = 32767;

// True when `path_field` begins with `install_directory` (with letter case on
// POSIX, without on Windows: `ignore_case`), has no ".." component, holds
// no NUL, CR or LF, is no longer than a path may be, and its file name is
// not one of the updater's working names. With "\" as `separator` (Windows
// paths) no name below the install directory may be a device name
// (IsWindowsDeviceName) either.
bool IsAcceptedDestination(std::string_view path_field,
                           std::string_view install_directory, char separator,
                           bool ignore_case);
// True when Windows takes the bare name `name` for a device whatever folder
// it stands in: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (the digits
// written as superscripts too), CONIN$, CONOUT$, in any letter case, with
// any extension, trailing blanks or a trailing colon.
bool IsWindowsDeviceName(std::string_view name);

// IsAcceptedDestination for this system's paths: kLocalSeparator, and letter
// case as kLocalPathsIgnoreCase says. Every run checks its lines with this.
bool IsAcceptedLocalDestination(std::string_view path_field,
                                std::string_view install_directory);

}  // namespace tide

#endif  // TIDE_COMMON_RELEASE_PATH_MAPPING_H_
