/*
 * Moves whole files between disk and memory in binary for tests, turning a failed read status or a
 * bad stream into an exception that names the path.
 */
#include "tests/support/file_bytes.h"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "common/base/whole_file.h"

namespace tide::test {

namespace fs = std::filesystem;

namespace {

// The path as UTF-8 text for a message.
std::string Text(const fs::path& file) {
  const std::u8string text = file.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string ReadFileBytes(const fs::path& file) {
  FileBytes read = tide::ReadFileBytes(file);
  if (read.status != FileReadStatus::kRead) throw std::runtime_error("cannot read " + Text(file));
  return std::move(read.bytes);
}

void WriteFileBytes(const fs::path& file, std::string_view content) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // Binary mode keeps Windows from writing "\n" as "\r\n"; trunc drops the old content, which
  // could be longer than the new.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + Text(file));
}

}  // namespace tide::test
