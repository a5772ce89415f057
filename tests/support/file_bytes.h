// Whole files as bytes, for tests that set up or check what lies on disk.
// No conversion of any kind: what is written is read back byte for byte.
// On Windows, pass paths made from UTF-16 or UTF-8 text (text::ToPath), not
// from narrow strings, which the library would read as Latin-1.
#ifndef TIDE_TESTS_SUPPORT_FILE_BYTES_H_
#define TIDE_TESTS_SUPPORT_FILE_BYTES_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace tide::test {

// The whole content of `file`; throws std::runtime_error naming it when it
// cannot be read.
std::string ReadFileBytes(const std::filesystem::path& file);

// Makes `file` hold exactly `content`, creating missing parent folders;
// throws std::runtime_error naming it when it cannot.
void WriteFileBytes(const std::filesystem::path& file, std::string_view content);

}  // namespace tide::test

#endif  // TIDE_TESTS_SUPPORT_FILE_BYTES_H_
