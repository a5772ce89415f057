#include "common/platform/input_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/base/errors.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide::os {
namespace {

using test::ScopedTempDir;

// A file counts as ended once it gave the size it had when opened; one
// that grew or shrank since is read to its real end, in reads both larger
// and smaller than the file.
TEST(InputFileTest, FileThatChangesLengthAfterOpeningIsReadToItsEnd) {
  ScopedTempDir dir;
  struct Case { const char* name; size_t opened; size_t read; size_t capacity; };
  for (const Case& c : {Case{"same", 1000, 1000, 4096}, Case{"grown", 1000, 3000, 4096},
                        Case{"grown in small reads", 1000, 3000, 100},
                        Case{"shrunk", 1000, 300, 4096}, Case{"emptied", 1000, 0, 100},
                        Case{"grown from empty", 0, 70, 64}}) {
    SCOPED_TRACE(c.name);
    std::string content(std::max(c.opened, c.read), '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    const auto file = dir.Write("changing", content.substr(0, c.opened));
    InputFile input;
    input.Open(file, /*listed_regular=*/true);
    if (c.read > c.opened) {
      std::ofstream(file, std::ios::binary | std::ios::app) << content.substr(c.opened);
    } else if (c.read < c.opened) {
      std::filesystem::resize_file(file, c.read);
    }
    std::string got;
    std::vector<uint8_t> buffer(c.capacity);
    for (int reads = 0; !input.at_end() && reads < 1000; ++reads) {
      got.append(reinterpret_cast<const char*>(buffer.data()), input.Read(buffer.data(), c.capacity));
    }
    EXPECT_TRUE(input.at_end());
    EXPECT_EQ(got, content.substr(0, c.read));
  }
}

#ifndef _WIN32
// A FIFO put where the listing saw a regular file is refused at once: its
// opening must not wait for a writer.
TEST(InputFileTest, FifoInTheListedFilesPlaceIsRefused) {
  ScopedTempDir dir;
  const auto fifo = dir.path() / "was_a_file";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  InputFile input;
  EXPECT_THROW(input.Open(fifo, /*listed_regular=*/true), IoError);
  EXPECT_FALSE(input.is_open());
}
#endif

}  // namespace
}  // namespace tide::os
