// The AuditList on Windows: names go to the list in the ANSI code page
// (these tests run with code page 950, as the machines the programs serve),
// a name the code page cannot hold is refused, and a file another program
// holds stops the list as an unreadable file does on POSIX.
#include "common/release/audit_list.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/platform/fs.h"
#include "common/release/md5.h"
#include "tests/support/scoped_temp_dir.h"
#include "common/base/text.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

// "功" is A5 5C in code page 950: its second byte is "\".
constexpr char kGongUtf8[] = "\xE5\x8A\x9F";
constexpr char kGongCp950[] = "\xA5\x5C";
// "說明" in code page 950.
constexpr char kShuomingUtf8[] = "\xE8\xAA\xAA\xE6\x98\x8E";
constexpr char kShuomingCp950[] = "\xBB\xA1\xA9\xFA";

std::string DigestOf(std::string_view bytes) {
  Md5 md5;
  md5.Update(bytes);
  return DigestToHex(md5.Final());
}

// The folder's text as the list begins it, in code page 950 bytes (the
// temporary folder's own name is ASCII).
std::string FolderBytes(const fs::path& folder) { return text::FromPath(folder) + "\\"; }

class AuditListWin32Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(text::AnsiCodePage(), 950u) << "run with code page 950"; }
  std::string List(const std::string& folder, const std::vector<std::string>& leave_out = {}) {
    std::ostringstream out;
    GetFileList(folder, leave_out, out);
    return out.str();
  }
  ScopedTempDir dir_;
};

TEST_F(AuditListWin32Test, NamesAreWrittenInTheAnsiCodePage) {
  const fs::path prog = dir_.path() / text::ToPath(std::string("Prog") + kGongUtf8);
  fs::create_directories(prog / text::ToPath(kShuomingUtf8));
  dir_.Write(prog / text::ToPath(std::string(kShuomingUtf8) + "\\" + kGongUtf8 + ".txt"), "abc");
  dir_.Write(prog / "a.exe", "x");
  dir_.Write(prog / "PROG.MD5", "left out");

  const std::string folder = text::FromPath(prog);
  const std::string got = List(folder, {"PROG.MD5"});
  const std::string base = FolderBytes(dir_.path()) + "Prog" + kGongCp950 + "\\";
  // Walk order is the file system's; both lines must be there, exactly.
  const std::string line_a = base + "a.exe\t" + DigestOf("x") + "\r\n";
  const std::string line_doc = base + kShuomingCp950 + "\\" + kGongCp950 + ".txt\t" +
                               DigestOf("abc") + "\r\n";
  EXPECT_EQ(got.size(), line_a.size() + line_doc.size()) << got;
  EXPECT_NE(got.find(line_a), std::string::npos) << got;
  EXPECT_NE(got.find(line_doc), std::string::npos) << got;

  // Read back, the list is UTF-8 inside again, "功" whole.
  const fs::path list = dir_.Write("list", got);
  for (const std::string& line : LoadListLines(list)) {
    EXPECT_EQ(line.find(std::string("Prog") + kGongUtf8 + "\\"), FolderBytes(dir_.path()).size())
        << line;
  }
}

TEST_F(AuditListWin32Test, NameOutsideTheCodePageIsRefusedNotWrittenAsQuestionMark) {
  // U+D55C (Hangul) has no form in code page 950.
  const std::string hangul = "\xED\x95\x9C.txt";
  const fs::path prog = dir_.path() / "Prog";
  dir_.Write(prog / text::ToPath(hangul), "k");
  std::ostringstream out;
  try {
    GetFileList(text::FromPath(prog), {}, out);
    FAIL() << "no error; list: " << out.str();
  } catch (const EncodingError& error) {
    EXPECT_NE(std::string(error.what()).find(hangul), std::string::npos) << error.what();
  }
  EXPECT_EQ(out.str().find('?'), std::string::npos);
}

// In an installed folder such a name is a user's own file that no published
// list can hold: it is left out and stays; the files around it are listed.
TEST_F(AuditListWin32Test, NameOutsideTheCodePageIsLeftOutOfAnInstalledFolder) {
  const fs::path prog = dir_.path() / "Prog";
  const std::string emoji_note = "\xE4\xBD\xBF\xE7\x94\xA8\xE8\x80\x85\xF0\x9F\x98\x80.txt";
  const std::string hangul_folder = "\xED\x95\x9C";
  dir_.Write(prog / text::ToPath(emoji_note), "user's own");
  dir_.Write(prog / text::ToPath(hangul_folder) / "inner.txt", "inner");
  dir_.Write(prog / "a.exe", "x");
  std::ostringstream out;
  GetFileList(text::FromPath(prog), {}, out, LineBreakNames::kLeaveOut);
  EXPECT_EQ(out.str(), FolderBytes(dir_.path()) + "Prog\\a.exe\t" + DigestOf("x") + "\r\n");
  EXPECT_TRUE(fs::exists(prog / text::ToPath(emoji_note)));
}

// Junctions and symbolic links to folders are neither walked nor listed, a
// link to a file is listed. wine makes neither kind: there the test is
// skipped, and only the plain folders around are checked elsewhere.
TEST_F(AuditListWin32Test, LinksToFoldersAreNeitherWalkedNorListed) {
  const fs::path prog = dir_.path() / "Prog";
  dir_.Write(prog / "sub" / "a", "a");
  const fs::path loop = prog / "sub" / "loop";
  const fs::path outside = dir_.path() / "outside";
  dir_.Write(outside / "b", "b");
  const fs::path to_outside = prog / "outside";
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // wine 8 answers TRUE and makes nothing: a link counts once it is there.
  const auto link = [](const fs::path& at, const fs::path& target, DWORD flags) {
    CreateSymbolicLinkW(at.c_str(), target.c_str(), flags);
    const DWORD attributes = GetFileAttributesW(at.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  if (!link(loop, prog / "sub", SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) ||
      !link(to_outside, outside, SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged)) {
    GTEST_SKIP() << "no symbolic links can be made here";
  }
  const fs::path file_link = prog / "b_link";
  const bool file_linked = link(file_link, outside / "b", unprivileged);
  std::string want = FolderBytes(dir_.path()) + "Prog\\sub\\a\t" + DigestOf("a") + "\r\n";
  const std::string got = List(text::FromPath(prog));
  if (file_linked) {
    const std::string link_line =
        FolderBytes(dir_.path()) + "Prog\\b_link\t" + DigestOf("b") + "\r\n";
    EXPECT_NE(got.find(link_line), std::string::npos) << got;
    want += link_line;
  }
  EXPECT_EQ(got.size(), want.size()) << got;
  EXPECT_NE(got.find(FolderBytes(dir_.path()) + "Prog\\sub\\a\t"), std::string::npos) << got;
}

TEST_F(AuditListWin32Test, FileHeldByAnotherProgramStopsTheListNamingIt) {
  const fs::path prog = dir_.path() / "Prog";
  for (int i = 0; i < 30; ++i) dir_.Write(prog / ("f" + std::to_string(i)), std::to_string(i));
  const std::string full = List(text::FromPath(prog));
  // The victim is the file of the middle line, in the file system's order.
  const size_t middle = full.find("\r\n", full.size() / 2) + 2;
  const std::string victim = full.substr(middle, full.find('\t', middle) - middle);

  HANDLE holder = CreateFileW(text::ToPath(victim).c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::ostringstream out;
    try {
      GetFileList(text::FromPath(prog), {}, out, threads);
      ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
      EXPECT_NE(std::string(error.what()).find(victim), std::string::npos) << error.what();
    }
    EXPECT_EQ(out.str(), full.substr(0, middle));
  }
  CloseHandle(holder);
}

// An installed folder leaves a held file out and tells it; the rest is
// listed (the update then brings the file like a missing one).
TEST_F(AuditListWin32Test, FileHeldByAnotherProgramIsLeftOutOfAnInstalledFolder) {
  const fs::path prog = dir_.path() / "Prog";
  for (int i = 0; i < 5; ++i) dir_.Write(prog / ("f" + std::to_string(i)), std::to_string(i));
  const std::string full = List(text::FromPath(prog));
  const std::string victim = text::FromPath(prog / "f3");
  HANDLE holder = CreateFileW(text::ToPath(victim).c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::string told;
  ListingNotes notes;
  notes.file_left_out = [&](const std::string& path, const std::string&) { told += path; };
  std::ostringstream out;
  GetFileList(text::FromPath(prog), {}, out, 2, LineBreakNames::kLeaveOut, &notes);
  CloseHandle(holder);
  const size_t line = full.find(victim + "\t");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(out.str(), full.substr(0, line) + full.substr(full.find("\r\n", line) + 2));
  EXPECT_EQ(told, victim);
}

// Names a plain Win32 path cannot open (a trailing dot or space, device
// names) and a folder deeper than MAX_PATH are listed like any other file.
TEST_F(AuditListWin32Test, OddNamesAndDeepFoldersAreListed) {
  const fs::path prog = dir_.path() / "Prog";
  fs::create_directories(prog);
  const std::wstring root = os::LongPath(text::FromPath(prog)).native() + L"\\";
  const auto write = [](const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << text::FromWide(path);
    DWORD wrote = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
    CloseHandle(file);
  };
  const std::string backup = "\xE5\x82\x99\xE4\xBB\xBD.";  // 備份.
  const std::string data = "\xE8\xB3\x87\xE6\x96\x99";     // 資料
  ASSERT_TRUE(CreateDirectoryW((root + text::ToWide(backup)).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((root + text::ToWide(data)).c_str(), nullptr));
  std::vector<std::string> names = {"a.", "b ", "con.txt", "NUL", "aux", "com1.dat",
                                    backup + "\\x", data + "\\lpt1"};
  std::string deep;
  for (int level = 0; level < 6; ++level) {
    deep += std::string(50, static_cast<char>('k' + level)) + "\\";
    ASSERT_TRUE(CreateDirectoryW((root + text::ToWide(deep)).c_str(), nullptr));
  }
  names.push_back(deep + "deep.txt");
  ASSERT_GT((text::FromPath(prog) + "\\" + names.back()).size(), 300u);
  for (const std::string& name : names) write(root + text::ToWide(name), "bytes of " + name);

  std::string told;
  ListingNotes notes;
  notes.folder_not_listed = [&](const std::string& path, const std::string&) { told += path; };
  std::ostringstream out;
  GetFileList(text::FromPath(prog), {}, out, 2, LineBreakNames::kRefuse, &notes);
  const std::string got = out.str();
  size_t want_size = 0;
  for (const std::string& name : names) {
    const std::string line = FolderBytes(dir_.path()) + "Prog\\" + text::ToAnsi(name) + "\t" +
                             DigestOf("bytes of " + name) + "\r\n";
    EXPECT_NE(got.find(line), std::string::npos) << name << "\n" << got;
    want_size += line.size();
  }
  EXPECT_EQ(got.size(), want_size) << got;
  EXPECT_EQ(told, "");
}

TEST_F(AuditListWin32Test, FolderNamedInUtf8IsFoundAndMissingOneListsNothing) {
  const fs::path prog = dir_.path() / text::ToPath(kShuomingUtf8);
  dir_.Write(prog / "a", "a");
  EXPECT_EQ(List(text::FromPath(prog)),
            FolderBytes(dir_.path()) + kShuomingCp950 + "\\a\t" + DigestOf("a") + "\r\n");
  EXPECT_EQ(List(text::FromPath(dir_.path() / "missing")), "");
}

}  // namespace
}  // namespace tide
