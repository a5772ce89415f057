// Fuzz target: the INI reader over any bytes, and Read_INI over the same
// bytes as a TIDE_PULL.INI file, in both of its forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/release/config.h"
#include "common/release/ini_reader.h"
#include "common/release/path_mapping.h"
#include "fuzz/fuzz_check.h"

namespace {

using tide::IniReader;

constexpr std::string_view kMissing = "\x01missing";

std::string FlipCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Asks for every (section, key) the text seems to name, as a caller would.
void CheckLookups(const IniReader& ini, std::string_view text) {
  std::string section;
  int lines = 0;
  while (!text.empty() && lines++ < 64) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line.front() == '[') {
      const size_t close = line.find(']');
      section = std::string(line.substr(1, close == line.npos ? line.npos : close - 1));
      continue;
    }
    const std::string key(line.substr(0, line.find('=')));
    const std::string value = ini.ReadString(section, key, kMissing);
    // Lines end at CR or LF and values at NUL, so no value can hold one.
    TIDE_FUZZ_CHECK(value.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos);
    // Names match without regard to ASCII letter case.
    TIDE_FUZZ_CHECK(ini.ReadString(FlipCase(section), FlipCase(key), kMissing) == value);
    // A value is either a number (the same whatever the default) or not.
    const int32_t a = ini.ReadInteger(section, key, 7);
    const int32_t b = ini.ReadInteger(section, key, 8);
    TIDE_FUZZ_CHECK(a == b || (a == 7 && b == 8));
    if (value == kMissing) TIDE_FUZZ_CHECK(a == 7 && b == 8);
  }
}

void CheckConfig(const tide::Config& config, tide::IniForm form) {
  const tide::UpdaterSettings& s = config.settings;
  TIDE_FUZZ_CHECK(s.must_have_dir_file <= 1);
  TIDE_FUZZ_CHECK(s.ftp_U_or_W <= 1);
  TIDE_FUZZ_CHECK(s.download_try_count >= 1);
  TIDE_FUZZ_CHECK(config.slot_count >= 0 && config.slot_count <= tide::kMaxSlots);
  if (form == tide::IniForm::kPublisher) {
    TIDE_FUZZ_CHECK(config.slot_count == 0);
    TIDE_FUZZ_CHECK(s.must_have_dir_file == 0 && s.process_ok_wait == 0);
  }
  for (int i = 0; i < config.slot_count; ++i) {
    const std::string& dir = config.slots[i].install_directory;
    TIDE_FUZZ_CHECK(!dir.empty() && dir.back() == tide::kLocalSeparator);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tide::fuzz::ScratchFile ini_file("TIDE_PULL.INI");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const IniReader ini(text);
  CheckLookups(ini, text);

  const auto& path = ini_file.Write(text.data(), text.size());
  for (tide::IniForm form : {tide::IniForm::kUpdater, tide::IniForm::kPublisher}) {
    CheckConfig(tide::Read_INI(path, form), form);
  }
  return 0;
}
