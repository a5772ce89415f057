/*
 * Tests the index format without files or network: texts are built in memory, parsed, and compared
 * or expected to be refused. Sample gives the signed and unsigned round trips one valid index,
 * while the refusal test assembles its texts mostly by hand, since FormatDeltaIndex would not
 * produce those forms. Key pairs are generated afresh on each run, so no expectation depends on a
 * signature's bytes.
 */
#include "common/release/delta_index.h"

#include <string>

#include <gtest/gtest.h>

namespace tide {
namespace {

// Repeated digits satisfy the parser's form checks: 32 upper-case digits for an MD5, 64 lower-case
// ones for the list digest.
const std::string kA(32, 'A');
const std::string kB(32, 'B');
const std::string kList(64, 'c');

// One path with its current content kB and its former content kA, and the patch between them,
// whose sizes 200 and 300 agree with the two contents. The path holds a blank and non-ASCII
// letters, which the last field has to carry unchanged.
DeltaIndex Sample() {
  DeltaIndex index;
  index.list_sha256 = kList;
  index.contents.push_back({kB, 300, 120, "sub dir/程式.exe", true});
  index.contents.push_back({kA, 200, 90, "sub dir/程式.exe", false});
  index.patches.push_back({kA, kB, 200, 300, 12});
  return index;
}

TEST(DeltaIndexTest, RoundTripsSignedAndUnsigned) {
  const Ed25519KeyPair pair = GenerateEd25519KeyPair();
  const Ed25519KeyPair other = GenerateEd25519KeyPair();
  const std::string unsigned_text = FormatDeltaIndex(Sample(), nullptr);
  const std::string signed_text = FormatDeltaIndex(Sample(), &pair.seed);
  for (const std::string* text : {&unsigned_text, &signed_text}) {
    const auto index = ParseDeltaIndex(*text, nullptr);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->list_sha256, kList);
    ASSERT_EQ(index->contents.size(), 2u);
    EXPECT_EQ(index->contents[0].path, "sub dir/程式.exe");
    EXPECT_FALSE(index->contents[1].current);
    const DeltaIndex::Patch* patch = index->FindPatch(kA, kB);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->patch_size, 12);
    // A patch works in one direction, so the swapped pair must not be found.
    EXPECT_EQ(index->FindPatch(kB, kA), nullptr);
    EXPECT_EQ(index->FindContent(kB)->size, 300);
  }
  EXPECT_TRUE(ParseDeltaIndex(signed_text, &pair.public_key));
  // A signed slot takes only an index its key signed.
  EXPECT_FALSE(ParseDeltaIndex(unsigned_text, &pair.public_key));
  EXPECT_FALSE(ParseDeltaIndex(signed_text, &other.public_key));
  std::string changed = signed_text;
  // Only the patch line ends in " 12"; the copy line's 120 is followed by the path. The new size
  // is still well formed, so the text parses and only the signature can tell.
  changed.replace(changed.find(" 12\n"), 4, " 13\n");
  EXPECT_FALSE(ParseDeltaIndex(changed, &pair.public_key));
  EXPECT_TRUE(ParseDeltaIndex(changed, nullptr));  // an unsigned slot checks results only
}

TEST(DeltaIndexTest, HostileIndexesAreRefused) {
  // Header and list line form a valid index by themselves, so a case built on them is refused for
  // what it adds.
  const std::string head = "tide-deltas 1\nlist " + kList + "\n";
  const std::string patch = "patch " + kA + " " + kB + " 1 2 3\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another version", "tide-deltas 2\nlist " + kList + "\n"},
      {"no list line", "tide-deltas 1\n" + patch},
      {"no last LF", head + patch.substr(0, patch.size() - 1)},
      {"unknown line", head + "name ../../etc/passwd\n"},
      {"lower-case MD5", head + "patch " + std::string(32, 'a') + " " + kB + " 1 2 3\n"},
      {"short MD5", head + "patch " + kA.substr(1) + " " + kB + " 1 2 3\n"},
      {"negative size", head + "patch " + kA + " " + kB + " 1 -2 3\n"},
      {"size over the bound", head + "patch " + kA + " " + kB + " 1 1099511627777 3\n"},
      {"size with leading zero", head + "patch " + kA + " " + kB + " 01 2 3\n"},
      {"size not a number", head + "patch " + kA + " " + kB + " 1 2 3x\n"},
      {"field missing", head + "patch " + kA + " " + kB + " 1 2\n"},
      {"field too many", head + "patch " + kA + " " + kB + " 1 2 3 4\n"},
      {"double blank", head + "patch " + kA + "  " + kB + " 1 2 3\n"},
      {"path missing", head + "copy " + kA + " 1 2\n"},
      {"control character in path", head + "copy " + kA + " 1 2 a\tb\n"},
      {"two list lines", head + "list " + kList + "\n"},
      {"bad signature hex", head + "signature zz\n"},
      {"line after signature", FormatDeltaIndex(Sample(), nullptr) + "signature " +
                                   std::string(128, '0') + "\n" + patch},
      {"too long", head + std::string(kMaxDeltaIndexBytes, '\n')},
  };
  for (const auto& c : cases) {
    // Names the case in a failure's output, since the cases share one expectation.
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ParseDeltaIndex(c.text, nullptr));
  }
  // The counterpart to the refusals: the same head and patch line, unspoiled, are accepted.
  EXPECT_TRUE(ParseDeltaIndex(head + patch, nullptr));
  std::string crlf = head + patch;
  // After the insertion the LF sits at `at` + 1, so the search resumes at `at` + 2; from any
  // earlier it would find the same LF again and never end.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  EXPECT_TRUE(ParseDeltaIndex(crlf, nullptr));
}

TEST(DeltaIndexTest, NamesComeFromDigests) {
  EXPECT_EQ(CopyFileName("PROG.MD5", kA), "PROG.MD5~" + kA + ".zst");
  EXPECT_EQ(PatchFileName("PROG.MD5", kA, kB), "PROG.MD5~" + kA + "~" + kB + ".zsp");
}

}  // namespace
}  // namespace tide
