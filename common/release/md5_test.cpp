#include "common/release/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "common/base/errors.h"
#include "common/release/md5_lanes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

// The test suite of RFC 1321, appendix A.5.
struct Rfc1321Case {
  const char* input;
  const char* want;
};
constexpr Rfc1321Case kRfc1321Suite[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

using test::ScopedTempDir;

std::string Hex(std::string_view bytes) {
  Md5 md5;
  md5.Update(bytes);
  return DigestToHex(md5.Final());
}

TEST(Md5Test, Rfc1321TestSuite) {
  for (const Rfc1321Case& c : kRfc1321Suite) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Hex(c.input), c.want);
  }
}

// Padding edges (55, 56, 63, 64, 65 bytes) and any split of the input give
// the digest of the whole. Digests from md5sum.
TEST(Md5Test, PaddingEdgesAndSplitInput) {
  struct Case { size_t length; const char* want; };
  const Case cases[] = {
      {55, "EF1772B6DFF9A122358552954AD0DF65"},
      {56, "3B0C8AC703F828B04C6C197006D17218"},
      {63, "B06521F39153D618550606BE297466D5"},
      {64, "014842D480B571495A4A0363793F7367"},
      {65, "C743A45E0D2E6A95CB859ADAE0248435"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string input(c.length, 'a');
    EXPECT_EQ(Hex(input), c.want);
    for (size_t split = 0; split <= input.size(); split += 7) {
      Md5 md5;
      md5.Update(input.substr(0, split));
      md5.Update(input.substr(split));
      EXPECT_EQ(DigestToHex(md5.Final()), c.want) << "split at " << split;
    }
  }
}

TEST(Md5Test, FinalResetsForTheNextMessage) {
  Md5 md5;
  md5.Update("abc");
  md5.Final();
  md5.Update("a");
  EXPECT_EQ(DigestToHex(md5.Final()), "0CC175B9C0F1B6A831C399E269772661");
}

TEST(Md5Test, TwoChainsSideBySideMatchOneAtATime) {
  std::string first(64 * 37, '\0'), second(64 * 37, '\0');
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<char>(i * 7 + 1);
    second[i] = static_cast<char>(i * 13 + 5);
  }
  Md5 one, two;
  one.Update(std::string_view(first).substr(0, 64));  // both at a block boundary
  Md5::UpdateBlocks2(one, reinterpret_cast<const uint8_t*>(first.data()) + 64, two,
                     reinterpret_cast<const uint8_t*>(second.data()), 36);
  one.Update("tail");
  two.Update(std::string_view(second).substr(64 * 36));
  EXPECT_EQ(DigestToHex(one.Final()), Hex(first + "tail"));
  EXPECT_EQ(DigestToHex(two.Final()), Hex(second));
}

// Bytes that differ from file to file and from block to block.
std::string Noise(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Runs `body` once with file hashing forced onto each path this processor
// has, and says which ran; the path chosen before is restored.
template <typename Body>
void ForEachPath(const Body& body) {
  const Md5Path before = CurrentMd5Path();
  std::string ran;
  for (const Md5Path path : AvailableMd5Paths()) {
    ASSERT_TRUE(ForceMd5Path(path));
    SCOPED_TRACE(Md5PathName(path));
    body(path);
    ran += std::string(ran.empty() ? "" : " ") + Md5PathName(path);
  }
  ForceMd5Path(before);
  std::printf("MD5 paths run: %s\n", ran.c_str());
  ::testing::Test::RecordProperty("md5_paths", ran);
}

// The digests HashFilesInLanes gives for `files`, by index; a file it could
// not read gets "error".
std::vector<std::string> HashAll(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> digests(files.size());
  size_t next = 0;
  HashFilesInLanes(
      [&](bool, uint64_t& ticket, FileToHash& file) {
        if (next == files.size()) return false;
        ticket = next;
        file.path = files[next++];
        return true;
      },
      [&](uint64_t ticket, std::string digest, std::exception_ptr error) {
        digests[ticket] = error ? "error" : std::move(digest);
      });
  return digests;
}

// Each lane kernel advances every lane exactly as the scalar code would, on
// lanes that start from different chain values and read different data:
// every width a path has (the AVX-512 path runs one register set for up to
// 16 lanes, two above that).
TEST(Md5LanesTest, EveryKernelMatchesScalarChains) {
  ForEachPath([](Md5Path path) {
    for (const unsigned lanes : {Md5LaneCount(path), std::min(16u, Md5LaneCount(path))}) {
      const size_t blocks = 5;
      std::vector<std::string> data;
      const uint8_t* pointers[kMaxMd5Lanes];
      Md5LaneState state{};
      std::vector<Md5> want;
      for (unsigned i = 0; i < Md5LaneCount(path); ++i) {
        data.push_back(Noise(blocks * 64, i));
        Md5 prefix;
        prefix.Update(Noise(64 * (i + 1), 100 + i));  // a different chain per lane
        want.emplace_back(prefix.Chain(), 64 * (i + 1));
        for (int w = 0; w < 4; ++w) state.word[w][i] = prefix.Chain()[w];
      }
      for (unsigned i = 0; i < Md5LaneCount(path); ++i) {
        pointers[i] = reinterpret_cast<const uint8_t*>(data[i].data());
        want[i].Update(data[i]);
      }
      Md5LaneBlocks(path, state, pointers, blocks, lanes);
      for (unsigned i = 0; i < lanes; ++i) {
        EXPECT_EQ((std::array<uint32_t, 4>{state.word[0][i], state.word[1][i], state.word[2][i],
                                           state.word[3][i]}),
                  want[i].Chain())
            << Md5PathName(path) << ", " << lanes << " lanes, lane " << i;
      }
    }
  });
}

// Whole files through every path: the RFC 1321 suite, then lengths around
// the 64-byte block, the padding edges and the lanes' buffer sizes, in a
// mix of more files than there are lanes so that lanes take new files while
// others are half-way, and, as the files run out, the busy lanes move
// together for the narrower kernels; an unreadable file among them fails
// alone.
TEST(Md5LanesTest, EveryPathHashesFilesAsTheScalarCodeDoes) {
  ScopedTempDir dir;
  std::map<std::string, std::string> rfc;
  for (const Rfc1321Case& c : kRfc1321Suite) rfc[c.input] = c.want;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> want;
  for (const auto& [input, digest] : rfc) {
    files.push_back(dir.Write("rfc" + std::to_string(files.size()), input));
    want.push_back(digest);
  }
  std::vector<size_t> lengths;
  for (const size_t base : {size_t{0}, size_t{64}, size_t{128}, size_t{1024}}) {
    for (const size_t delta : {0, 1, 55, 56, 57, 63}) lengths.push_back(base + delta);
  }
  // Around every lane buffer size (2 MiB shared by 2, 8 or 32 lanes).
  for (const size_t lane_bytes : {size_t{1} << 16, size_t{1} << 18, size_t{1} << 20}) {
    for (const long delta : {-65L, -64L, -1L, 0L, 1L, 63L, 64L, 65L}) {
      lengths.push_back(static_cast<size_t>(static_cast<long>(lane_bytes) + delta));
    }
  }
  std::mt19937 random(20261216);
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % 300000);
  std::shuffle(lengths.begin(), lengths.end(), random);
  for (const size_t length : lengths) {
    const std::string content = Noise(length, static_cast<uint32_t>(files.size()));
    files.push_back(dir.Write("len" + std::to_string(files.size()), content));
    Md5 md5;
    md5.Update(content);
    want.push_back(DigestToHex(md5.Final()));
  }
  files.insert(files.begin() + 30, dir.path() / "missing");
  want.insert(want.begin() + 30, "error");

  ForEachPath([&](Md5Path) {
    const std::vector<std::string> got = HashAll(files);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << files[i].filename().string();
    }
  });
}

// A file of several read blocks plus a ragged tail, against the digest of
// the same bytes fed in odd-sized pieces.
TEST(GetFileMD5Test, FileLargerThanOneBlock) {
  ScopedTempDir dir;
  std::string content((3 << 20) + 12345, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  const auto file = dir.Write("big.bin", content);
  Md5 md5;
  for (size_t at = 0; at < content.size(); at += 99991) {
    md5.Update(std::string_view(content).substr(at, 99991));
  }
  EXPECT_EQ(GetFileMD5(file), DigestToHex(md5.Final()));
}

TEST(GetFileMD5Test, EmptyFileAndSevenMebibytesOfZeros) {
  ScopedTempDir dir;
  EXPECT_EQ(GetFileMD5(dir.Write("empty", "")), "D41D8CD98F00B204E9800998ECF8427E");
  // md5sum of `head -c 7340032 /dev/zero`.
  EXPECT_EQ(GetFileMD5(dir.Write("zeros", std::string(7 << 20, '\0'))),
            "E6F9E88E31A7725D438502267CA44D8E");
}

TEST(GetFileMD5Test, UnreadableFileThrowsNamingIt) {
  ScopedTempDir dir;
  const auto missing = dir.path() / "missing.dll";
  try {
    GetFileMD5(missing);
    FAIL() << "no error";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }
  EXPECT_THROW(GetFileMD5(dir.path()), IoError);  // a folder is no file
#ifdef _WIN32
  // A file another program holds without sharing cannot be read.
  const auto locked = dir.Write("locked.dll", "x");
  HANDLE holder = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_THROW(GetFileMD5(locked), IoError);
  CloseHandle(holder);
  EXPECT_EQ(GetFileMD5(locked), "9DD4E461268C8034F5C8564E155C67A6");
#else
  // A FIFO would block the walk for ever: it is refused, not read.
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(GetFileMD5(fifo), IoError);
#endif
}

}  // namespace
}  // namespace tide
