#include "common/platform/input_file.h"

#include <windows.h>

#include <io.h>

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
  return IoError("Cannot read file '" + ShownPath(file) + "': " + why);
}

}  // namespace

void InputFile::Open(std::filesystem::path file, bool /*listed_regular*/) {
  Close();
  file_ = std::move(file);
  // Opened first, then looked at through the handle: the path may be a
  // long one (see LongPath), which the C library's stat cannot take.
  stream_ = OpenFileStream(file_, "rb");
  if (stream_ == nullptr) {
    const bool held = errno == EACCES;
    throw ReadError(file_, held ? "held by another program, or access denied"
                                : std::strerror(errno));
  }
  // Only a file on a disk: a device or a pipe would block or never end.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream_)));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Close();
    throw ReadError(file_, "not a regular file");
  }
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
