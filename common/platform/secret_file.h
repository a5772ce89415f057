// Files only their owner may read: the secret key of signed releases. One
// source file per platform (secret_file_posix.cpp, secret_file_win32.cpp).
#ifndef TIDE_COMMON_PLATFORM_SECRET_FILE_H_
#define TIDE_COMMON_PLATFORM_SECRET_FILE_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace tide::os {

// Creates `file` holding `content`, readable and writable by its owner only
// (mode 0600 on POSIX). Fails when anything (a file, a link, a folder)
// already stands there: an existing file is never overwritten. Throws
// IoError naming the file; a file it created is removed again on failure.
void CreateOwnerOnlyFile(const std::filesystem::path& file, std::string_view content);

// Empty when `file` is a file that no one but its owner may read or write;
// otherwise a short reason ("readable by others (mode 0644)").
std::string OwnerOnlyProblem(const std::filesystem::path& file);

}  // namespace tide::os

#endif  // TIDE_COMMON_PLATFORM_SECRET_FILE_H_
