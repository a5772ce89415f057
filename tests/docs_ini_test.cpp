// Every INI example in docs/ is read as the updater reads it: an example an
// operator pastes must give the slots it shows, and each server it names
// must be a host name, an address or a port, never a comment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/host_form.h"
#include "common/release/config.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;

struct Example {
  std::string where;  // file:line
  std::vector<std::string> lines;
};

// A line an INI file may hold: a section, a comment or KEY=VALUE.
bool IsIniLine(const std::string& line) {
  static const std::regex form(R"(\[[^\]]+\]|;.*|[A-Za-z_][A-Za-z0-9_]*=.*)");
  return std::regex_match(line, form);
}

// The indented or fenced blocks of `file` whose every line is an INI line
// and one at least a KEY=VALUE.
std::vector<Example> ExamplesIn(const fs::path& file) {
  std::vector<Example> examples;
  std::ifstream in(file);
  std::vector<std::pair<int, std::string>> block;
  bool fenced = false;
  const auto close = [&] {
    bool ini = !block.empty();
    bool has_key = false;
    for (const auto& [number, line] : block) {
      ini = ini && (line.empty() || IsIniLine(line));
      has_key = has_key || (!line.empty() && line[0] != '[' && line[0] != ';');
    }
    if (ini && has_key) {
      Example example{file.filename().string() + ":" + std::to_string(block.front().first), {}};
      for (const auto& entry : block) example.lines.push_back(entry.second);
      examples.push_back(std::move(example));
    }
    block.clear();
  };
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with("```")) {
      close();
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      block.emplace_back(number, line);
    } else if (line.starts_with("    ")) {
      block.emplace_back(number, line.substr(4));
    } else if (!line.empty() || block.empty()) {
      close();
    }
  }
  close();
  return examples;
}

TEST(DocsIniTest, EveryExampleReadsAsTheUpdaterReadsIt) {
  int examples = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(TIDE_SOURCE_DIR) / "docs")) {
    if (entry.path().extension() != ".md") continue;
    for (const Example& example : ExamplesIn(entry.path())) {
      SCOPED_TRACE(example.where);
      ++examples;
      // The install folders it names, made below a folder of the test's; a
      // fragment of [Tide_Pull] gets its section and folder.
      test::ScopedTempDir base;
      std::string text;
      bool sectioned = false, has_folder = false;
      std::vector<std::string> servers;
      static const std::regex key(R"(([a-z_]+?)(_\d+)?=(.*))");
      for (const std::string& line : example.lines) {
        std::smatch match;
        sectioned = sectioned || line.starts_with("[");
        if (std::regex_match(line, match, key) && match[1] == "install_directory") {
          has_folder = true;
          const std::string folder = base.File(match[3].str().substr(1));
          fs::create_directories(folder);
          text += "install_directory" + match[2].str() + "=" + folder + "\n";
          continue;
        }
        if (std::regex_match(line, match, key) && match[1] == "ftp_server") {
          servers.push_back(match[3]);
        }
        text += line + "\n";
      }
      if (!sectioned) text = "[Tide_Pull]\n" + text;
      if (!has_folder && !servers.empty()) {
        fs::create_directories(base.File("Prog"));
        text += "install_directory_0=" + base.File("Prog/") + "\n";
      }
      test::WriteFileBytes(base.File("TIDE_PULL.INI"), text);

      const Config config = Read_INI(base.File("TIDE_PULL.INI"), IniForm::kUpdater);
      EXPECT_TRUE(config.left_out.empty()) << config.left_out.front();
      EXPECT_EQ(config.slot_count, static_cast<int>(servers.size())) << text;
      for (int s = 0; s < config.slot_count; ++s) {
        for (const std::string& server : SplitServerList(config.slots[s].ftp_server)) {
          const std::optional<std::string> error = HostFormError(server, kSettingWords);
          EXPECT_FALSE(error) << *error;
        }
      }
    }
  }
  EXPECT_GE(examples, 3);  // configuration.md's, fleet.md's and ftps.md's at least
}

}  // namespace
}  // namespace tide
