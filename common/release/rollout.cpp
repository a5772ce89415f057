/*
 * Writes and reads the two-line rollout file, and decides from a digest of install id and list
 * whether a machine is in a share. Nothing is stored: the same inputs give the same place, which
 * is then compared with the percentage.
 */
#include "common/release/rollout.h"

#include <cstdint>

#include "common/base/crypto.h"

namespace tide {
namespace {

constexpr std::string_view kRolloutWord = "rollout ";
constexpr std::string_view kListWord = "list ";

// The next line of `text` (LF, or CR LF), taken off it.
std::string_view TakeLine(std::string_view& text) {
  // Without a line break end is npos, and the rest of the text is the line, so the last line may
  // lack its LF.
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string FormatRolloutFile(int percent, std::string_view list_digest) {
  return std::string(kRolloutWord) + std::to_string(percent) + "\n" + std::string(kListWord) +
         std::string(list_digest) + "\n";
}

std::optional<int> ParseRolloutFile(std::string_view text, std::string_view list_digest) {
  if (text.size() > kMaxRolloutFileBytes) return std::nullopt;
  const std::string_view share_line = TakeLine(text);
  const std::string_view list_line = TakeLine(text);
  // Text left after two lines means a third one, which is refused.
  if (!text.empty() || !share_line.starts_with(kRolloutWord) ||
      list_line != std::string(kListWord) + std::string(list_digest)) {
    return std::nullopt;
  }
  return ParseRolloutPercent(share_line.substr(kRolloutWord.size()));
}

int RolloutPlace(std::string_view install_id, std::string_view list_digest) {
  // A digest of both, so that every release orders the fleet anew; the
  // zero byte keeps "ab"+"c" from meeting "a"+"bc".
  Sha256 digest;
  digest.Update(install_id);
  digest.Update(std::string_view("\0", 1));
  digest.Update(list_digest);
  const Sha256Digest bytes = digest.Final();
  // The first 8 bytes, highest first, as an unsigned number, so the remainder is 0 to 99 and never
  // negative.
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return static_cast<int>(value % 100);
}

bool InRolloutShare(std::string_view install_id, std::string_view list_digest, int percent) {
  if (percent >= 100) return true;
  if (percent <= 0) return false;
  return RolloutPlace(install_id, list_digest) < percent;
}

std::optional<int> ParseRolloutPercent(std::string_view text) {
  // Three digits at most keep value below 1000, so it cannot overflow. Leading zeros pass: "007"
  // gives 7.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 100) return std::nullopt;
  return value;
}

}  // namespace tide
