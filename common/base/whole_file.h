// Reading a file's bytes at once, for the small files the programs take in
// whole: AuditLists, TIDE_PULL.INI, key files and release signatures. Each
// caller words its own failure (one has none at all), so the reader only
// says what went wrong. Safe to call from any thread.
#ifndef TIDE_COMMON_BASE_WHOLE_FILE_H_
#define TIDE_COMMON_BASE_WHOLE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tide {

enum class FileReadStatus { kRead, kCannotOpen, kCannotRead };

struct FileBytes {
  FileReadStatus status = FileReadStatus::kRead;
  std::string bytes;  // empty unless status is kRead
};

inline constexpr size_t kWholeFile = SIZE_MAX;

// The bytes of `file` exactly as stored, at most `limit` of them: what lies
// beyond is not read, and no failure. kCannotOpen when the file cannot be
// opened; kCannotRead when reading fails after that (an I/O error, or a
// folder, which opens on POSIX).
FileBytes ReadFileBytes(const std::filesystem::path& file, size_t limit = kWholeFile);

// All bytes of `file`. Throws IoError "cannot open <file>" or
// "cannot read <file>".
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace tide

#endif  // TIDE_COMMON_BASE_WHOLE_FILE_H_
