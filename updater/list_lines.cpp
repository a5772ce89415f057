#include "updater/list_lines.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/base/errors.h"
#include "common/base/system_random.h"
#include "common/base/text.h"
#include "common/platform/fs.h"
#include "common/release/md5.h"

namespace tide::updater {

namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Read in blocks and converted line by line, so that the file's bytes and
// their converted text are never held whole at once.
ListLines::ListLines(const std::string& path) {
  const std::unique_ptr<std::FILE, CloseFile> file(
      os::OpenFileStream(os::LongPath(path), "rb"));
  if (!file) throw IoError("Cannot open list file '" + path + "'");
  try {
    text_.reserve(static_cast<size_t>(os::StreamLength(file.get(), path)));
  } catch (const IoError&) {
    // Only the room is unknown: reading tells.
  }
  std::vector<char> block(1 << 20);
  std::string line;       // a line that began in an earlier block
  bool after_cr = false;  // the last byte seen was a CR
  size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), file.get())) > 0) {
    std::string_view rest(block.data(), got);
    if (after_cr && rest.front() == '\n') rest.remove_prefix(1);
    after_cr = false;
    for (size_t end; (end = rest.find_first_of("\r\n")) != std::string_view::npos;) {
      line.append(rest.substr(0, end));
      Add(line);
      line.clear();
      after_cr = rest[end] == '\r';
      rest.remove_prefix(end + 1);
      if (after_cr && !rest.empty()) {
        if (rest.front() == '\n') rest.remove_prefix(1);
        after_cr = false;
      }
    }
    line.append(rest);
  }
  if (std::ferror(file.get())) throw IoError("Cannot read list file '" + path + "'");
  if (!line.empty()) Add(line);
  if (text_.capacity() > text_.size() + text_.size() / 8) text_.shrink_to_fit();
  spans_.shrink_to_fit();
}

void ListLines::Add(std::string_view raw_line) {
  // CR, LF and TAB never occur inside a code-page-950 character, so a line
  // converts on its own.
  const std::string line = text::FromAnsi(raw_line);
  if (line.size() > kLengthMask) throw IoError("A list line is longer than 64 MiB.");
  spans_.push_back(static_cast<uint64_t>(text_.size()) << kLengthBits | line.size());
  text_ += line;
}

LineKeys::LineKeys() { FillWithSystemRandom(secret_.data(), secret_.size()); }

void LineKeys::Seal() {
  std::sort(keys_.begin(), keys_.end());
  keys_.shrink_to_fit();
}

bool LineKeys::Contains(std::string_view text) const {
  return std::binary_search(keys_.begin(), keys_.end(), KeyOf(text));
}

LineKeys::Key LineKeys::KeyOf(std::string_view text) const {
  Md5 md5;
  md5.Update(secret_.data(), secret_.size());
  md5.Update(text);
  return md5.Final();
}

}  // namespace tide::updater
