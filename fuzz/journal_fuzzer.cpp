// Fuzz target: a journal of any bytes, read as the next run reads the one a
// cut pass left. Nothing may abort or throw; a journal taken up names only
// files an update may install, by the form a pass writes (written again, it
// is the same text but for CR before its line ends).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/release/working_names.h"
#include "fuzz/fuzz_check.h"
#include "updater/whole_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tide::updater::JournalText read = tide::updater::ReadJournalText(text);
  if (read.form != tide::updater::JournalText::Form::kWhole) {
    TIDE_FUZZ_CHECK(read.files.empty());
    return 0;
  }
  for (const auto& [file, had_old] : read.files) {
    TIDE_FUZZ_CHECK(!file.file_name.empty() && file.file_name != "." && file.file_name != "..");
    TIDE_FUZZ_CHECK(file.file_name.find('/') == std::string::npos);
    TIDE_FUZZ_CHECK(file.file_name.find_first_of(std::string("\0\r", 2)) == std::string::npos);
    TIDE_FUZZ_CHECK(!tide::IsWorkingName(file.file_name));
    if (file.folder.empty()) continue;
    for (size_t from = 0;;) {
      const size_t to = std::min(file.folder.find('/', from), file.folder.size());
      const std::string level = file.folder.substr(from, to - from);
      TIDE_FUZZ_CHECK(!level.empty() && level != "." && level != "..");
      TIDE_FUZZ_CHECK(level.find_first_of(std::string("\0\r", 2)) == std::string::npos);
      if (to == file.folder.size()) break;
      from = to + 1;
    }
  }
  std::string without_cr;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    without_cr += text[i];
  }
  TIDE_FUZZ_CHECK(tide::updater::WriteJournalText(read) == without_cr);
  TIDE_FUZZ_CHECK(tide::updater::ReadJournalText(without_cr).files == read.files);
  return 0;
}
