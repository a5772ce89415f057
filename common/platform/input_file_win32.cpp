#include "common/platform/input_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/base/errors.h"
#include "common/base/text.h"
#include "common/platform/fs.h"

namespace tide::os {
namespace {

IoError ReadError(const std::filesystem::path& file, const std::string& why) {
  return IoError("Cannot read file '" + text::FromPath(file) + "': " + why);
}

}  // namespace

void InputFile::Open(std::filesystem::path file, bool /*listed_regular*/) {
  Close();
  file_ = std::move(file);
  // Only regular files (or links to them): a device would block or never end.
  std::error_code ec;
  const auto status = std::filesystem::status(file_, ec);
  if (ec) throw ReadError(file_, text::ErrorMessage(ec));
  if (!std::filesystem::is_regular_file(status)) throw ReadError(file_, "not a regular file");
  stream_ = OpenFileStream(file_, "rb");
  if (stream_ == nullptr) throw ReadError(file_, std::strerror(errno));
  // Reads go straight into the caller's buffer: no stdio buffer to fill
  // and copy from.
  std::setvbuf(stream_, nullptr, _IONBF, 0);
  at_end_ = false;
}

bool InputFile::is_open() const { return stream_ != nullptr; }

void InputFile::Close() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
}

size_t InputFile::Read(uint8_t* buffer, size_t capacity) {
  // fread fills the whole buffer unless the file ends first.
  const size_t got = std::fread(buffer, 1, capacity, stream_);
  if (got < capacity && std::ferror(stream_)) throw ReadError(file_, std::strerror(errno));
  at_end_ = got < capacity;
  return got;
}

}  // namespace tide::os
