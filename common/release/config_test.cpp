/*
 * Tests the path from INI bytes on disk to the finished Config, and the INI reader underneath it.
 * Most cases write a small file into a temporary folder, call Read_INI for one of the two forms
 * and compare the record; folders are created for real because slot acceptance looks at the file
 * system. The reader tests at the end feed raw bytes to IniReader to pin down line ends, NUL
 * handling and text encodings. Expectations that depend on the ANSI code page differ between
 * Windows and POSIX.
 */
#include "common/release/config.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/release/ini_reader.h"
#include "common/release/path_mapping.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

using test::ScopedTempDir;

// Each case writes TIDE_PULL.INI into a fresh folder that also holds the
// program folders "A", "B" (with its program file "b.exe") and "C"; "@" in
// the text stands for that folder's path.
struct ConfigCase {
  const char* name;
  const char* ini;  // nullptr: no file at all
  // Filled by position in the order the members are declared. Members left out keep their header
  // defaults, so {0, 0, 1, 1} also expects a download pause of 200 and 1 transfer.
  UpdaterSettings want_settings;
  // In packed order, which need not match the digits in the INI text.
  std::vector<std::vector<std::string>> want_slots;  // folder, program, check file
};

// "@" stands for the temporary root, "/" for the platform's separator.
std::string Expand(const std::string& text, const std::string& root) {
  // Used on both the INI text and the expected folders, so the two sides name the same path on
  // either platform. With root "/tmp/x", "@/B/" becomes "/tmp/x/B/".
  std::string out;
  for (char c : text) {
    if (c == '@') {
      // The root goes in whole and is not scanned again, so characters within it are never
      // replaced.
      out += root;
    } else if (c == '/') {
      out.push_back(kLocalSeparator);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Runs each row through the updater form and compares six settings and the packed slots. A new
// behaviour of the table usually needs just one more row.
TEST(ReadIniTest, UpdaterTable) {
  // In "corrections", 5 becomes 0, 7 becomes 1 and a try count of 0 becomes 1, while -20 stays. In
  // "dropped entries move up", digit 0 names a missing folder and digits 1 and 3 have none, so
  // digits 2 and 4 land in slots 0 and 1. In the must_have_dir_file row, A lacks a.exe, digit 2
  // names no program and digit 3 names the folder A as its program, which leaves only B.
  const ConfigCase cases[] = {
      {"no file", nullptr, {0, 0, 1, 1}, {}},
      {"empty file", "", {0, 0, 1, 1}, {}},
      {"values as written",
       "[SETUPS]\nmust_have_dir_file=1\nprocess_ok_wait=1500\nftp_U_or_W=0\ndownload_try_count=50\n",
       {1, 1500, 0, 50}, {}},
      {"corrections",
       "[SETUPS]\nmust_have_dir_file=5\nprocess_ok_wait=-20\nftp_U_or_W=7\ndownload_try_count=0\n",
       {0, -20, 1, 1}, {}},
      {"negatives", "[SETUPS]\nmust_have_dir_file=-3\nftp_U_or_W=-1\ndownload_try_count=-2\n",
       {-3, 0, -1, 1}, {}},
      {"letters give defaults",
       "[SETUPS]\nmust_have_dir_file=yes\nprocess_ok_wait=abc\nftp_U_or_W=1.5\ndownload_try_count=three\n",
       {0, 0, 1, 1}, {}},
      {"out of 32-bit range gives the default", "[SETUPS]\ndownload_try_count=4294967297\n",
       {0, 0, 1, 1}, {}},
      {"lower-case section and key names, blanks",
       "[setups]\n  MUST_HAVE_DIR_FILE =  1 \r\nDownload_Try_Count\t=\t+3\r\n"
       "[ tide_pull ]\r\n install_directory_0 = @/B \r\nPROGRAM_NAME_0=b.exe\r\n",
       {1, 0, 1, 3}, {{"@/B/", "b.exe", ""}}},
      {"first occurrence wins",
       "[SETUPS]\ndownload_try_count=4\ndownload_try_count=9\n[SETUPS]\nprocess_ok_wait=7\n",
       {0, 0, 1, 4}, {}},
      {"dropped entries move up",
       "[Tide_Pull]\n"
       "install_directory_0=@/missing\ncheck_file_0=X.MD5\n"
       "program_name_1=orphan.exe\ncheck_file_1=ORPHAN.MD5\n"
       "install_directory_2=@/A/\nprogram_name_2=a.exe\ncheck_file_2=A.MD5\nskip_file_2=s\n"
       "install_directory_3=\ncheck_file_3=E.MD5\n"
       "install_directory_4=@/C\ncheck_file_4=C.MD5\n",
       {0, 0, 1, 1}, {{"@/A/", "a.exe", "A.MD5"}, {"@/C/", "", "C.MD5"}}},
      {"must_have_dir_file 1 needs the program file",
       "[SETUPS]\nmust_have_dir_file=1\n[Tide_Pull]\n"
       "install_directory_0=@/A\nprogram_name_0=a.exe\n"
       "install_directory_1=@/B\nprogram_name_1=b.exe\n"
       "install_directory_2=@/C\n"
       "install_directory_3=@\nprogram_name_3=A\n",
       {1, 0, 1, 1}, {{"@/B/", "b.exe", ""}}},
      {"keys _10 and _00 ignored",
       "[Tide_Pull]\ninstall_directory_10=@/A\ninstall_directory_00=@/B\ninstall_directory_9=@/C\n",
       {0, 0, 1, 1}, {{"@/C/", "", ""}}},
      {"one pair of matching quotes dropped",
       "[SETUPS]\ndownload_try_count=\"3\"\nprocess_ok_wait='\"7\"'\n[Tide_Pull]\n"
       "install_directory_0=\"@/My Prog/\"\nprogram_name_0= ' my prog ' \ncheck_file_0=\"P.MD5'\n"
       "install_directory_1='@/A'\ncheck_file_1=\"\"\n"
       "install_directory_2=\"@/C\ncheck_file_2=C.MD5\n",
       {0, 0, 1, 3}, {{"@/My Prog/", " my prog ", "\"P.MD5'"}, {"@/A/", "", ""}}},
      {"download_pause_ms read; a negative pause is none",
       "[SETUPS]\ndownload_pause_ms=15\n", {0, 0, 1, 1, 15}, {}},
      {"negative download_pause_ms", "[SETUPS]\ndownload_pause_ms=-5\n", {0, 0, 1, 1, 0}, {}},
      {"transfers read", "[SETUPS]\ntransfers=4\n", {0, 0, 1, 1, 200, 4}, {}},
      {"transfers below 1 taken as 1",
       "[SETUPS]\ntransfers=0\n", {0, 0, 1, 1, 200, 1}, {}},
      {"transfers above the most", "[SETUPS]\ntransfers=99\n", {0, 0, 1, 1, 200, kMaxTransfers},
       {}},
      {"key outside its section ignored", "install_directory_0=@/A\n[SETUPS]\n[Tide_Pull]\n",
       {0, 0, 1, 1}, {}},
      {"a line that starts with ';' is a comment in effect",
       "; the example's head\n[SETUPS]\n; attempts\n;download_try_count=5\n[Tide_Pull]\n"
       ";install_directory_0=@/A\n ; install_directory_1=@/C\ninstall_directory_2=@/C\n",
       {0, 0, 1, 1}, {{"@/C/", "", ""}}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string root = dir.path().string();
    std::filesystem::create_directories(dir.path() / "A");
    std::filesystem::create_directories(dir.path() / "C");
    // Needed by the quotes row, whose folder name contains a blank.
    std::filesystem::create_directories(dir.path() / "My Prog");
    // B is not created above; it comes into being with its program file, and the rows that use it
    // need both.
    dir.Write("B/b.exe", "exe");
    // A null text leaves the file missing, a different case from an empty file, though both must
    // give the defaults.
    if (c.ini != nullptr) dir.Write(kIniFileName, Expand(c.ini, root));

    const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kUpdater);
    EXPECT_EQ(config.settings.must_have_dir_file, c.want_settings.must_have_dir_file);
    EXPECT_EQ(config.settings.process_ok_wait, c.want_settings.process_ok_wait);
    EXPECT_EQ(config.settings.ftp_U_or_W, c.want_settings.ftp_U_or_W);
    EXPECT_EQ(config.settings.download_try_count, c.want_settings.download_try_count);
    EXPECT_EQ(config.settings.download_pause_ms, c.want_settings.download_pause_ms);
    EXPECT_EQ(config.settings.transfers, c.want_settings.transfers);
    // ASSERT, not EXPECT: with a wrong count the loop below would compare the wrong slots.
    ASSERT_EQ(config.slot_count, static_cast<int>(c.want_slots.size()));
    for (size_t i = 0; i < c.want_slots.size(); ++i) {
      // The expected folder ends in a separator even where the INI text has none, which checks
      // that Read_INI adds it.
      EXPECT_EQ(config.slots[i].install_directory, Expand(c.want_slots[i][0], root));
      // Compared unexpanded. In the quotes row, ' my prog ' loses its quotes but keeps its inner
      // blanks, and the mismatched pair around P.MD5 stays. Likewise '"7"' loses only the outer
      // pair, so what remains is not a number and process_ok_wait falls back to 0. The lone quote
      // before @/C stays in the path, so that folder is not found and digit 2 is dropped.
      EXPECT_EQ(config.slots[i].program_name, c.want_slots[i][1]);
      EXPECT_EQ(config.slots[i].check_file, c.want_slots[i][2]);
    }
    // Rejected entries must leave nothing behind: Read_INI touches a slot only after every check
    // has passed.
    for (int i = config.slot_count; i < kMaxSlots; ++i) {
      EXPECT_TRUE(config.slots[i].install_directory.empty());
    }
  }
}

// Uses digit 1 on purpose: the values must come from the _1 keys yet arrive in slot 0.
TEST(ReadIniTest, SlotTakesEveryFieldOfItsEntry) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "Prog");
  // The folder is written with its separator already in place, and the password has outer blanks
  // and a second "=".
  dir.Write(kIniFileName,
            "[Tide_Pull]\ninstall_directory_1=" + (dir.path() / "Prog").string() + kLocalSeparator + "\n"
            "program_name_1=prog\ncheck_file_1=PROG.MD5\nskip_file_1=user.cfg\n"
            "ftp_server_1=127.0.0.1:2121\nftp_user_1=pull\nftp_password_1= s e=cret \n");
  const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kUpdater);
  ASSERT_EQ(config.slot_count, 1);
  const ProgramSlot& slot = config.slots[0];
  EXPECT_EQ(slot.install_directory, (dir.path() / "Prog").string() + kLocalSeparator);  // not doubled
  EXPECT_EQ(slot.program_name, "prog");
  EXPECT_EQ(slot.check_file, "PROG.MD5");
  EXPECT_EQ(slot.skip_file, "user.cfg");
  EXPECT_EQ(slot.ftp_server, "127.0.0.1:2121");
  EXPECT_EQ(slot.ftp_user, "pull");
  // Only the first "=" divides key from value; the later one belongs to the password, while the
  // outer blanks are trimmed.
  EXPECT_EQ(slot.ftp_password, "s e=cret");
}

// A value without a comma is one server as it stands, whatever it holds; a
// list loses the blanks around its items and its empty items.
TEST(SplitServerListTest, OneServerStaysAsWrittenAndListsAreCleaned) {
  using List = std::vector<std::string>;
  // " odd host " has no comma and so keeps its blanks, while " a , \tb ,c " is a list and loses
  // them. " , ," holds only empty items and still gives one empty server. Colons and brackets play
  // no part in the splitting, so an IPv6 address with a port passes through.
  const std::vector<std::pair<std::string, List>> cases = {
      {"ftp.example.org:21", {"ftp.example.org:21"}},
      {"", {""}},
      {" odd host ", {" odd host "}},
      {"a:21,b:2121", {"a:21", "b:2121"}},
      {" a , \tb ,c ", {"a", "b", "c"}},
      {"[::1]:2121, 127.0.0.1:21", {"[::1]:2121", "127.0.0.1:21"}},
      {"a,,b,", {"a", "b"}},
      {" , ,", {""}},
  };
  for (const auto& [text, want] : cases) {
    // The quotes in the message make leading and trailing blanks visible when a case fails.
    EXPECT_EQ(SplitServerList(text), want) << "'" << text << "'";
  }
}

// Fixes the division of work: Read_INI stores the list as one string, and the split happens later
// in SplitServerList.
TEST(ReadIniTest, ServerListIsKeptAsWritten) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "Prog");
  dir.Write(kIniFileName,
            "[Tide_Pull]\ninstall_directory_0=" + (dir.path() / "Prog").string() + "\n"
            "ftp_server_0= a.example:21 , b.example \n");
  const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kUpdater);
  ASSERT_EQ(config.slot_count, 1);
  // The INI reader has trimmed the ends of the value; the blanks around the comma are still there
  // and go only in the split.
  EXPECT_EQ(config.slots[0].ftp_server, "a.example:21 , b.example");
  EXPECT_EQ(SplitServerList(config.slots[0].ftp_server),
            (std::vector<std::string>{"a.example:21", "b.example"}));
}

// The file sets values the publisher must ignore. The folder A exists, so a slot_count of 0 shows
// that the slot table was not read, rather than that its entry was rejected.
TEST(ReadIniTest, PublisherReadsTwoSettingsAndNoSlots) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "A");
  dir.Write(kIniFileName,
            "[SETUPS]\nmust_have_dir_file=1\nprocess_ok_wait=500\nftp_U_or_W=9\ndownload_try_count=4\n"
            "[Tide_Pull]\ninstall_directory_0=" + (dir.path() / "A").string() + "\n");
  const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kPublisher);
  // The file says 1 and 500 for these two, but only the updater branch reads them, so the zeros
  // set at the start remain.
  EXPECT_EQ(config.settings.must_have_dir_file, 0);
  EXPECT_EQ(config.settings.process_ok_wait, 0);
  // 9 is corrected to 1 for the publisher too, because that step is shared by both forms.
  EXPECT_EQ(config.settings.ftp_U_or_W, 1);
  EXPECT_EQ(config.settings.download_try_count, 4);
  EXPECT_EQ(config.slot_count, 0);

  // Here even the parent folder is missing; loading must still give the defaults and not fail.
  const Config none = Read_INI(dir.path() / "missing" / kIniFileName, IniForm::kPublisher);
  EXPECT_EQ(none.settings.ftp_U_or_W, 1);
  EXPECT_EQ(none.settings.download_try_count, 1);
  EXPECT_EQ(none.settings.upload_pause_ms, 200);
  EXPECT_EQ(none.settings.list_pause_ms, 2000);
}

// A negative pause is read and then raised to 0, whereas text that is no number gives the default:
// -3 ends as 0 but "fast" as 200. The last row shows that the pauses belong to [SETUPS], not to
// the publisher's own section.
TEST(ReadIniTest, PublisherPauses) {
  struct Case {
    const char* ini;
    int upload, list;
  } cases[] = {
      {"[SETUPS]\nupload_pause_ms=0\nlist_pause_ms=15\n", 0, 15},
      {"[SETUPS]\nupload_pause_ms=-3\nlist_pause_ms=-1\n", 0, 0},
      {"[SETUPS]\nupload_pause_ms=fast\n", 200, 2000},
      {"[Tide_Push]\nupload_pause_ms=5\nlist_pause_ms=5\n", 200, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    ScopedTempDir dir;
    dir.Write(kIniFileName, c.ini);
    const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kPublisher);
    EXPECT_EQ(config.settings.upload_pause_ms, c.upload);
    EXPECT_EQ(config.settings.list_pause_ms, c.list);
  }
}

// TLS is off only when nothing (or 0) asks for it: a mistyped value must
// not fall back to plain FTP.
TEST(ReadIniTest, TlsKeysOfSlotsAndPublisher) {
  struct Case {
    const char* lines;
    bool want_required;
    const char* want_fingerprint;
  };
  // The fingerprint row expects required to stay false: the two keys are read independently, and
  // only enabled() combines them. In the last row digit 1 has no folder, so its key reaches no
  // slot.
  const Case cases[] = {
      {"", false, ""},
      {"ftp_tls_0=0\n", false, ""},
      {"ftp_tls_0=\n", false, ""},
      {"ftp_tls_0=1\n", true, ""},
      {"ftp_tls_0=yes\n", true, ""},
      {"ftp_tls_0= 2 \n", true, ""},
      {"ftp_tls_fingerprint_0= AB:cd \n", false, "AB:cd"},
      {"ftp_tls_1=1\n", false, ""},  // another slot's key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.path() / "Prog");
    // The case's lines must stand between the two section heads so that they fall under
    // [Tide_Pull]. The ftp_tls=1 under [Tide_Push] is a decoy that must affect neither the slot
    // nor the updater's publisher_tls.
    dir.Write(kIniFileName, "[Tide_Pull]\ninstall_directory_0=" +
                                (dir.path() / "Prog").string() + "\n" + c.lines +
                                "[Tide_Push]\nftp_tls=1\n");
    const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kUpdater);
    ASSERT_EQ(config.slot_count, 1);
    EXPECT_EQ(config.slots[0].tls.required, c.want_required);
    EXPECT_EQ(config.slots[0].tls.fingerprint, c.want_fingerprint);
    // The second operand is the first character of the expected fingerprint, which is non-zero
    // exactly when the text is not empty.
    EXPECT_EQ(config.slots[0].tls.enabled(), c.want_required || *c.want_fingerprint);
    EXPECT_FALSE(config.publisher_tls.enabled());  // the updater ignores [Tide_Push]
  }

  ScopedTempDir dir;
  // An explicit 0 does not cancel a pinned fingerprint: required is false, yet the connection
  // still counts as TLS.
  dir.Write(kIniFileName, "[Tide_Push]\nftp_tls=0\nftp_tls_fingerprint=00:11\n");
  const Config publisher = Read_INI(dir.path() / kIniFileName, IniForm::kPublisher);
  EXPECT_FALSE(publisher.publisher_tls.required);
  EXPECT_EQ(publisher.publisher_tls.fingerprint, "00:11");
  EXPECT_TRUE(publisher.publisher_tls.enabled());
}

// whole_release_N reads as ftp_tls_N does: only nothing or 0 leaves it off.
TEST(ReadIniTest, WholeReleaseKeyOfASlot) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"whole_release_0=0\n", false},
      {"whole_release_0=\n", false},
      {"whole_release_0=1\n", true},
      {"whole_release_0=yes\n", true},
      {"whole_release_1=1\n", false},  // another slot's key
  };
  for (const auto& [lines, want] : cases) {
    SCOPED_TRACE(lines);
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.path() / "Prog");
    dir.Write(kIniFileName,
              "[Tide_Pull]\ninstall_directory_0=" + (dir.path() / "Prog").string() + "\n" + lines);
    const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kUpdater);
    ASSERT_EQ(config.slot_count, 1);
    EXPECT_EQ(config.slots[0].whole_release, want);
  }
}

// Patches are on unless a 0 turns them off: deltas_N over [SETUPS] deltas;
// the publisher reads deltas of [Tide_Push] alone.
TEST(ReadIniTest, DeltasKeys) {
  // The first text goes under [SETUPS] and the second under [Tide_Pull]. With deltas=0 and
  // deltas_0=1 the slot's key wins and patches are on; with deltas=0 and deltas_1=1, slot 0 finds
  // no key of its own and takes the common 0.
  const struct {
    const char* setups;
    const char* slot;
    bool want;
  } cases[] = {
      {"", "", true},
      {"deltas=0\n", "", false},
      {"deltas=\n", "", true},
      {"deltas=0\n", "deltas_0=1\n", true},
      {"", "deltas_0=0\n", false},
      {"deltas=1\n", "deltas_0=0\n", false},
      {"deltas=0\n", "deltas_1=1\n", false},  // another slot's key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setups) + c.slot);
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.path() / "Prog");
    dir.Write(kIniFileName, "[SETUPS]\n" + std::string(c.setups) +
                                "[Tide_Pull]\ninstall_directory_0=" +
                                (dir.path() / "Prog").string() + "\n" + c.slot);
    const Config config = Read_INI(dir.path() / kIniFileName, IniForm::kUpdater);
    ASSERT_EQ(config.slot_count, 1);
    EXPECT_EQ(config.slots[0].deltas, c.want);
  }
  // Only the first element spells out std::pair, which lets the list's type be deduced; the others
  // convert to it. The last row shows that a 0 in [SETUPS] does not reach the publisher.
  for (const auto& [text, want] : {std::pair{"", true}, {"[Tide_Push]\ndeltas=0\n", false},
                                   {"[SETUPS]\ndeltas=0\n", true}}) {
    SCOPED_TRACE(text);
    ScopedTempDir dir;
    dir.Write(kIniFileName, text);
    EXPECT_EQ(Read_INI(dir.path() / kIniFileName, IniForm::kPublisher).publisher_deltas, want);
  }
}

TEST(IniReaderTest, LineEndsByteOrderMarkAndKeysWithoutValue) {
  // The three leading bytes are the UTF-8 byte-order mark, which must not hide the section head. A
  // lone \r, \r\n and \n each end a line here.
  const IniReader ini("\xEF\xBB\xBF[S]\rnovalue\rnovalue=late\r\nk=v\n");
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "v");
  EXPECT_EQ(ini.ReadString("s", "novalue", "d"), "");  // present, empty: first wins
  // The key is present but empty, which is no number, so the fallback is returned.
  EXPECT_EQ(ini.ReadInteger("s", "novalue", 8), 8);
  EXPECT_EQ(ini.ReadString("s", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("other", "k", "d"), "d");
}

// The explicit length of 33 is needed because a string_view made from the bare literal would end
// at the first NUL and the rest would never be tested.
TEST(IniReaderTest, ValueEndsAtNul) {
  // No NUL may reach a file name: the Windows reader hands out C strings.
  const IniReader ini(std::string_view("[S]\nk=/opt/Prog\0/../etc/ \nn=\"x\0\"\n", 33));
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "/opt/Prog");
  // The value is cut at the NUL before quotes are matched. The closing quote is gone by then, so
  // the opening one has no partner and stays.
  EXPECT_EQ(ini.ReadString("s", "n", "d"), "\"x");
}

// The encodings an operator's editor saves in, read from a real file. The
// title "程式更新" in each: UTF-16 with either byte-order mark, UTF-8 with
// and without one; text in code page 950 is never well-formed UTF-8, and is
// read in the ANSI code page (on POSIX, where that is UTF-8, it stays as
// its bytes, as before).
TEST(IniReaderTest, FileInEveryEncodingAnEditorSaves) {
  const std::string title = "\xE7\xA8\x8B\xE5\xBC\x8F\xE6\x9B\xB4\xE6\x96\xB0";
  const std::string ascii = "[SETTINGS]\r\nLANGUAGE=";
  // Builds the UTF-16 file from UTF-8 text in three steps: UTF-8 to code points, code points to
  // 16-bit units, units to bytes in the chosen order behind the matching byte-order mark. Doing it
  // by hand keeps the test independent of the conversion under test.
  const auto utf16 = [](const std::string& text, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    std::u32string code_points;
    for (size_t i = 0; i < text.size();) {  // text: ASCII, 3-byte characters and one emoji
      // char may be signed, in which case a byte such as 0xE7 would be negative and pass as ASCII
      // in the comparison below.
      const auto lead = static_cast<unsigned char>(text[i]);
      // The lead byte gives the sequence length. There is no case for two-byte characters: a lead
      // such as 0xC3 would be taken as three bytes, so the test texts must not contain one.
      const size_t n = lead < 0x80 ? 1 : lead < 0xF0 ? 3 : 4;
      char32_t c = n == 1 ? lead : n == 3 ? lead & 0x0F : lead & 0x07;
      // Each continuation byte adds six bits. For E7 A8 8B the lead leaves 7, then 7 and 0x28 make
      // 0x1E8, and adding 0x0B makes 0x7A0B.
      for (size_t k = 1; k < n; ++k) c = (c << 6) | (text[i + k] & 0x3F);
      code_points.push_back(c);
      i += n;
    }
    std::u16string units;
    for (const char32_t c : code_points) {
      if (c < 0x10000) {
        units.push_back(static_cast<char16_t>(c));
      } else {
        // Above U+FFFF a character needs a surrogate pair. For U+1F600 the offset is 0xF600; its
        // upper bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
        units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      }
    }
    for (const char16_t u : units) {
      const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
      // The unit 0x7A0B is written as 7A 0B in big-endian order and as 0B 7A in little-endian
      // order.
      out += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return out;
  };
  // The one character outside the 16-bit range, so the little-endian case also covers joining a
  // surrogate pair.
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The first byte of the value, 0xB5, is a continuation byte without a lead, which is enough to
  // rule out UTF-8.
  const std::string cp950 = ascii + "\xB5\x7B\xA6\xA1\xA7\xF3\xB7\x73\r\n";
  const Case cases[] = {
      {"UTF-16 LE", utf16(ascii + title + emoji + "\r\n", false), title + emoji},
      {"UTF-16 BE", utf16(ascii + title + "\r\n", true), title},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + ascii + title + "\r\n", title},
      {"UTF-8 without mark", ascii + title + "\r\n", title},
#ifdef _WIN32
      {"code page 950", cp950, title},
#else
      {"code page 950", cp950, "\xB5\x7B\xA6\xA1\xA7\xF3\xB7\x73"},
#endif
      {"ASCII only", ascii + "en\r\n", "en"},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IniReader ini = IniReader::Load(dir.Write("TIDE_PULL.INI", c.bytes));
    // Whatever the file's encoding, the reader hands out UTF-8 where it recognises the text.
    // Section and key are asked for in lower case, so their match must ignore case as well.
    EXPECT_EQ(ini.ReadString("settings", "language", "-"), c.want);
  }
}

// Which bytes count as well-formed UTF-8, so that a code page 950 file is
// never taken for one: over-long forms, surrogates, stray and cut-off
// continuation bytes all fall back to the ANSI code page.
TEST(IniReaderTest, OnlyWellFormedUtf8IsTakenAsUtf8) {
  struct Case {
    const char* bytes;
    bool utf8;
  };
  // C0 AF would decode to 0x2F, which fits in one byte and so may not take two. ED A0 80 would
  // give 0xD800, the first surrogate, and F4 90 80 80 would give 0x110000, one past the last code
  // point. E7 A8 lacks its third byte.
  const Case cases[] = {
      {"k=\xE7\xA8\x8B", true},
      {"k=\xC3\xA9", true},
      {"k=\xF0\x9F\x98\x80", true},
      {"k=\xA5\x5C", false},              // 功 in code page 950: a stray continuation
      {"k=\xB5\x7B", false},              // 程
      {"k=\xC0\xAF", false},              // over-long "/"
      {"k=\xED\xA0\x80", false},          // a surrogate
      {"k=\xE7\xA8", false},              // cut off
      {"k=\xF4\x90\x80\x80", false},      // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string decoded = IniReader::DecodeFile(c.bytes);
    // Well-formed UTF-8 must come back byte for byte, so equality tells which way the decoder went
    // wherever the ANSI code page is not UTF-8.
    const bool kept = decoded == c.bytes;
#ifdef _WIN32
    EXPECT_EQ(kept, c.utf8) << decoded;
#else
    EXPECT_TRUE(kept);  // ANSI is UTF-8 here: the bytes stay either way
#endif
  }
}

// The folder is checked through the test program itself, which must lie beside the INI path.
// Renaming the test binary therefore means changing the names below.
TEST(IniPathTest, BesideTheRunningExecutable) {
  const auto path = IniPathBesideExecutable();
  EXPECT_EQ(path.filename(), kIniFileName);
#ifdef _WIN32
  EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "tide_core_test.exe"));
#else
  EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "tide_core_test"));
#endif
}

}  // namespace
}  // namespace tide
