/*
 * Reads a file into one string, block by block, growing the string as data arrives instead of
 * asking for the file's size first. ReadFileBytes reports failure as a status; ReadWholeFile calls
 * it without a limit and turns that status into an IoError.
 */
#include "common/base/whole_file.h"

#include <algorithm>
#include <fstream>

#include "common/base/errors.h"
#include "common/base/text.h"

namespace tide {
namespace {

constexpr size_t kBlockSize = 65536;

}  // namespace

FileBytes ReadFileBytes(const std::filesystem::path& file, size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {FileReadStatus::kCannotOpen, {}};
  std::string bytes;
  while (bytes.size() < limit) {
    const size_t have = bytes.size();
    const size_t want = std::min(kBlockSize, limit - have);
    bytes.resize(have + want);
    // read() turns a failing read into badbit; the stream buffer alone
    // would throw instead.
    in.read(bytes.data() + have, static_cast<std::streamsize>(want));
    // Cuts the string back to what arrived: 70000 bytes come as 65536, then 4464 of the 65536
    // wanted.
    bytes.resize(have + static_cast<size_t>(in.gcount()));
    // Must come before the next test, which is also true on badbit and would pass a failed read
    // off as the end.
    if (in.bad()) return {FileReadStatus::kCannotRead, {}};
    if (!in) break;  // the end of the file
  }
  return {FileReadStatus::kRead, std::move(bytes)};
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  FileBytes read = ReadFileBytes(file);
  switch (read.status) {
    case FileReadStatus::kRead: break;
    case FileReadStatus::kCannotOpen: throw IoError("cannot open " + text::FromPath(file));
    case FileReadStatus::kCannotRead: throw IoError("cannot read " + text::FromPath(file));
  }
  return std::move(read.bytes);
}

}  // namespace tide
