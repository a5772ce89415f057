// The two lists of a sync pass held compactly: a program of a million files
// has a million lines in each, so a line costs its own bytes and eight more
// (ListLines), and a line that is only looked up costs 16 bytes (LineKeys),
// never a string and a hash node of its own. Use from one thread, or read
// from several once made.
#ifndef TIDE_UPDATER_LIST_LINES_H_
#define TIDE_UPDATER_LIST_LINES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tide::updater {

// A list file's lines, split and converted as LoadListLines does (at CR, LF
// or CR LF; no empty last line for a line end at the very end; from the
// system's code page), in one block of text.
class ListLines {
 public:
  // Throws IoError "Cannot open list file '...'" or "Cannot read list file
  // '...'", and for a line of 64 MiB or more.
  explicit ListLines(const std::string& path);
  size_t size() const { return spans_.size(); }
  std::string_view operator[](size_t index) const {
    const uint64_t span = spans_[index];
    return std::string_view(text_).substr(span >> kLengthBits, span & kLengthMask);
  }

 private:
  static constexpr int kLengthBits = 26;
  static constexpr uint64_t kLengthMask = (uint64_t{1} << kLengthBits) - 1;
  void Add(std::string_view raw_line);

  std::string text_;
  std::vector<uint64_t> spans_;  // begin << kLengthBits | length
};

// Which texts a set holds, by a 128-bit digest of each under a key drawn
// for the set: two different texts agree in it by chance once in far more
// than 2^100 lookups, and no one can make them agree on purpose without the
// key, which never leaves the process.
class LineKeys {
 public:
  LineKeys();
  void Reserve(size_t count) { keys_.reserve(count); }
  void Add(std::string_view text) { keys_.push_back(KeyOf(text)); }
  // Call once every text is added, before Contains.
  void Seal();
  bool Contains(std::string_view text) const;

 private:
  using Key = std::array<uint8_t, 16>;
  Key KeyOf(std::string_view text) const;

  std::array<uint8_t, 16> secret_{};
  std::vector<Key> keys_;
};

}  // namespace tide::updater

#endif  // TIDE_UPDATER_LIST_LINES_H_
