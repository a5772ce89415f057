/*
 * Exercises the signing, re-signing and verifying of releases, and the key files and UTC
 * timestamps that go with them. The fixture builds a program of two files and its AuditList in a
 * temporary folder, with a new key pair for each test. A test signs that list, often edits one
 * line of the signed text by its index, and compares the SignatureCheck that VerifyRelease gives.
 * Those indexes depend on the order of the lines and on the fixture having exactly two files.
 */
#include "common/release/release_signature.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/release/audit_list.h"
#include "common/base/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ScopedTempDir;

// Swaps one line, counted from 0, and keeps its line break. In a version 2 text of the fixture, 0
// is the version, 1 the key, 2 the program, 3 the AuditList, 4 the release time, 5 the list
// digest, 6 and 7 the files and 8 the signature. Version 3 puts the share and the expiry at 5 and
// 6.
std::string ReplaceLine(std::string text, size_t index, const std::string& line) {
  size_t begin = 0;
  // The line must exist: past the last line break find gives npos, and npos + 1 wraps to 0, so the
  // count would begin again at the first line.
  for (size_t i = 0; i < index; ++i) begin = text.find('\n', begin) + 1;
  const size_t end = text.find('\n', begin);
  return text.replace(begin, end - begin, line);
}

class ReleaseSignatureTest : public ::testing::Test {
 protected:
  ReleaseSignatureTest() : folder_(dir_.path() / "Prog") {
    dir_.Write("Prog/prog", "#!/bin/sh\n");
    dir_.Write("Prog/sub/a.dat", "aaa");
    list_ = WriteList();
  }

  // Lists the folder as it is now and writes to the same path each time, so a test that changes
  // files calls this again and goes on using list_. The list lies beside the program folder, not
  // in it, so it never lists itself.
  fs::path WriteList() {
    std::ostringstream list;
    GetFileList(folder_.string() + "/", PublisherLeaveOut("PROG.MD5", ""), list);
    return dir_.Write("PROG.MD5", list.str());
  }

  ScopedTempDir dir_;
  fs::path folder_;
  fs::path list_;
  ReleaseName name_{"Prog", "PROG.MD5"};
  Ed25519KeyPair pair_ = GenerateEd25519KeyPair();
};

constexpr char kReleased[] = "2026-12-16T00:30:00Z";

TEST_F(ReleaseSignatureTest, SignedReleaseVerifiesWithItsFileDigests) {
  const std::string sig = SignRelease(list_, name_, pair_.seed, kReleased);
  EXPECT_TRUE(sig.starts_with("tide-signature 2\nkey " + FormatPublicKey(pair_.public_key) +
                              "\nprogram Prog\nauditlist PROG.MD5\nreleased " + kReleased +
                              "\nlist " + ToHex(Sha256OfFile(list_)) + "\nfile "))
      << sig;
  const VerifiedRelease release = VerifyRelease(sig, list_, pair_.public_key, name_);
  ASSERT_EQ(release.check, SignatureCheck::kVerified);
  EXPECT_EQ(release.released, kReleased);
  const std::vector<std::string> lines = LoadListLines(list_);
  // Equal sizes make the indexing below valid; digest i belongs to line i of the list.
  ASSERT_EQ(release.file_digests.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(release.file_digests[i],
              ToHex(Sha256OfFile(std::string(SplitAuditLine(lines[i]).path))));
  }
  // Carried through a tool that writes CR LF, it still verifies.
  std::string crlf;
  for (char c : sig) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(VerifyRelease(crlf, list_, pair_.public_key, name_).check,
            SignatureCheck::kVerified);
  // Folder names on Windows do not tell letter case apart.
  EXPECT_EQ(VerifyRelease(sig, list_, pair_.public_key, {"PROG", "prog.md5"}).check,
            SignatureCheck::kVerified);
}

// The wanted value shows how far a text gets: kMalformed when its form is refused whoever signed
// it, kOtherKey when it names another key, kBadSignature when form and key are right but the bytes
// are not those that were signed.
TEST_F(ReleaseSignatureTest, TamperedSignaturesAreRefused) {
  const std::string sig = SignRelease(list_, name_, pair_.seed, kReleased);
  const Ed25519KeyPair other = GenerateEd25519KeyPair();
  const std::string other_sig = SignRelease(list_, name_, other.seed, kReleased);
  const std::string zeros(64, '0');
  // The same lines under the old version, signed whole with our key.
  std::string version1 = "tide-signature 1\nkey " + FormatPublicKey(pair_.public_key) +
                         "\nreleased " + kReleased + "\nlist " +
                         ToHex(Sha256OfFile(list_)) + "\n";
  for (const std::string& line : LoadListLines(list_)) {
    version1 += "file " + ToHex(Sha256OfFile(std::string(SplitAuditLine(line).path))) + "\n";
  }
  // Signed over the text so far, before its own line is added. As the signature is valid, only the
  // form is left as a ground for refusal.
  version1 += "signature " + ToHex(Ed25519Sign(pair_.seed, version1)) + "\n";
  // The "one byte too long" case pads sig with limit + 1 - sig.size() line breaks. That needs sig
  // to be within the limit, or the unsigned subtraction would wrap.
  const size_t limit = SignatureSizeLimit(LoadListLines(list_).size());
  struct Case {
    const char* name;
    std::string text;
    SignatureCheck want;
  };
  const Case cases[] = {
      {"empty", "", SignatureCheck::kMalformed},
      {"truncated", sig.substr(0, sig.size() / 2), SignatureCheck::kMalformed},
      {"no signature line", sig.substr(0, sig.rfind("signature ")), SignatureCheck::kMalformed},
      {"version 1, validly signed", version1, SignatureCheck::kMalformed},
      {"version 3", ReplaceLine(sig, 0, "tide-signature 3"), SignatureCheck::kMalformed},
      {"no program name", ReplaceLine(sig, 2, "program "), SignatureCheck::kMalformed},
      {"control character in a name", ReplaceLine(sig, 3, "auditlist PROG\tMD5"),
       SignatureCheck::kMalformed},
      {"release time of another form", ReplaceLine(sig, 4, "released 2026-12-16 00:30"),
       SignatureCheck::kMalformed},
      {"upper-case hex", ReplaceLine(sig, 5, "list " + std::string(64, 'A')),
       SignatureCheck::kMalformed},
      {"bad file line", ReplaceLine(sig, 6, "file xyz"), SignatureCheck::kMalformed},
      {"trailing text", sig + "extra\n", SignatureCheck::kMalformed},
      // Longer than the list can need: refused before it is parsed.
      {"one byte too long", sig + std::string(limit + 1 - sig.size(), '\n'),
       SignatureCheck::kMalformed},
      {"zero signature and digests, 65 KiB",
       "tide-signature 2\nkey " + FormatPublicKey(pair_.public_key) +
           "\nprogram Prog\nauditlist PROG.MD5\nreleased " + kReleased + "\nlist " + zeros +
           "\n" + [&] {
             // A file line is 5 + 64 + 1 = 70 bytes, so this stops after 951 lines, at 66570
             // bytes. The list has two files, hence kMalformed, where the forgery with the right
             // number of lines in a later test gets kBadSignature.
             std::string files;
             while (files.size() < 65 * 1024) files += "file " + zeros + "\n";
             return files;
           }() + "signature " + std::string(128, '0') + "\n",
       SignatureCheck::kMalformed},
      {"another signer", other_sig, SignatureCheck::kOtherKey},
      {"another signer naming our key",
       ReplaceLine(other_sig, 1, "key " + FormatPublicKey(pair_.public_key)),
       SignatureCheck::kBadSignature},
      {"program changed", ReplaceLine(sig, 2, "program Other"), SignatureCheck::kBadSignature},
      {"list digest changed", ReplaceLine(sig, 5, "list " + zeros),
       SignatureCheck::kBadSignature},
      {"file digest changed", ReplaceLine(sig, 7, "file " + zeros),
       SignatureCheck::kBadSignature},
      {"release time changed", ReplaceLine(sig, 4, "released 2030-01-01T00:00:00Z"),
       SignatureCheck::kBadSignature},
      {"signature changed",
       ReplaceLine(sig, 8, "signature " + std::string(128, '1')),
       SignatureCheck::kBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifiedRelease release = VerifyRelease(c.text, list_, pair_.public_key, name_);
    EXPECT_EQ(release.check, c.want);
    // Whatever the reason for refusal, no digests are handed out, as a caller could take them for
    // signed ones.
    EXPECT_TRUE(release.file_digests.empty());
  }
}

// One key may sign several programs: each release verifies only for the
// program folder and AuditList it names.
TEST_F(ReleaseSignatureTest, ReleaseOfAnotherProgramIsRefused) {
  const std::string sig = SignRelease(list_, name_, pair_.seed, kReleased);
  // The last pair cuts one character off each name: names must match whole, not just by their
  // beginning.
  const ReleaseName others[] = {{"Other", "PROG.MD5"}, {"Prog", "OTHER.MD5"}, {"Pro", "PROG.MD"}};
  for (const ReleaseName& other : others) {
    SCOPED_TRACE(other.program_folder + " " + other.audit_list);
    const VerifiedRelease release = VerifyRelease(sig, list_, pair_.public_key, other);
    EXPECT_EQ(release.check, SignatureCheck::kOtherProgram);
    // The signature itself is good here, so the result still tells which program it was made for.
    EXPECT_EQ(release.name.program_folder, "Prog");
    EXPECT_EQ(release.name.audit_list, "PROG.MD5");
    EXPECT_TRUE(release.file_digests.empty());
  }
  // An empty name, or one with a line break, would make a text that cannot be read back, so
  // signing refuses it.
  for (const ReleaseName& bad : {ReleaseName{"", "PROG.MD5"}, ReleaseName{"Prog", "A\nB"}}) {
    EXPECT_THROW(SignRelease(list_, bad, pair_.seed, kReleased), Error);
  }
  EXPECT_THROW(SignRelease(list_, name_, pair_.seed, "yesterday"), Error);
}

TEST_F(ReleaseSignatureTest, ListThatDiffersFromTheSignedOneIsRefused) {
  const std::string old_sig = SignRelease(list_, name_, pair_.seed, "2026-12-15T10:00:00Z");
  // The file grows from 3 bytes to 11, so the rewritten list has another digest. The old signature
  // still holds for its own text, hence kListMismatch and not kBadSignature.
  dir_.Write("Prog/sub/a.dat", "new release");
  WriteList();
  EXPECT_EQ(VerifyRelease(old_sig, list_, pair_.public_key, name_).check,
            SignatureCheck::kListMismatch);
}

// Thousands of files used to make a signed text too long for the library.
TEST_F(ReleaseSignatureTest, ReleaseOfThousandsOfFilesSignsAndVerifies) {
  for (int i = 0; i < 2000; ++i) dir_.Write("Prog/many/f" + std::to_string(i), "x");
  WriteList();
  const std::string sig = SignRelease(list_, name_, pair_.seed, kReleased);
  // A file line is 70 bytes, which makes 140000 for the 2000 added files alone.
  EXPECT_GT(sig.size(), size_t{2000} * 70);
  EXPECT_LE(sig.size(), SignatureSizeLimit(LoadListLines(list_).size()));
  const VerifiedRelease release = VerifyRelease(sig, list_, pair_.public_key, name_);
  EXPECT_EQ(release.check, SignatureCheck::kVerified);
  EXPECT_EQ(release.file_digests.size(), size_t{2002});
  // A forgery of that size (zero signature, zero digests, our key named) is
  // only a signature that does not verify.
  const std::string zeros(64, '0');
  std::string forged = "tide-signature 2\nkey " + FormatPublicKey(pair_.public_key) +
                       "\nprogram Prog\nauditlist PROG.MD5\nreleased " + kReleased +
                       "\nlist " + zeros + "\n";
  // As many file lines as the list has (2000 and the fixture's two), so form and size pass and the
  // signature decides.
  for (int i = 0; i < 2002; ++i) forged += "file " + zeros + "\n";
  forged += "signature " + std::string(128, '0') + "\n";
  EXPECT_EQ(VerifyRelease(forged, list_, pair_.public_key, name_).check,
            SignatureCheck::kBadSignature);
}

TEST(UtcTimestampFormTest, OnlyTheOneForm) {
  EXPECT_TRUE(IsUtcTimestamp(UtcTimestamp()));
  EXPECT_TRUE(IsUtcTimestamp("2026-12-16T00:30:00Z"));
  // Each text breaks one rule: empty, no Z, a trailing space, a space for the T, a letter in the
  // month, and a sign where a digit belongs, which a number parser such as strtol would take.
  for (const char* text : {"", "2026-12-16T00:30:00", "2026-12-16T00:30:00Z ",
                           "2026-12-16 00:30:00Z", "2026-1a-16T00:30:00Z", "+026-12-16T00:30:00Z"}) {
    EXPECT_FALSE(IsUtcTimestamp(text)) << text;
  }
}

TEST(KeyFileTest, PublicKeyTexts) {
  const std::string hex(64, '7');
  struct Case { std::string text; bool ok; };
  // Blanks and line breaks around the key are dropped, but nothing else may follow it. The prefix
  // must be in lower case and the key exactly 64 digits, so 63 are refused.
  const Case cases[] = {
      {"ed25519:" + hex, true},
      {"  ed25519:" + hex + "\r\n", true},
      {"ed25519:" + hex.substr(1), false},
      {"ED25519:" + hex, false},
      {hex, false},
      {"ed25519:" + hex + " x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePublicKey(c.text).has_value(), c.ok);
  }
}

TEST(KeyFileTest, MadeKeysWorkAndAreNeverOverwritten) {
  ScopedTempDir dir;
  const fs::path secret = dir.path() / "release.key";
  const fs::path pub = dir.path() / "release.pub";
  const Ed25519PublicKey key = MakeKeyFiles(secret, pub);
#ifndef _WIN32
  struct stat info;
  ASSERT_EQ(stat(secret.c_str(), &info), 0);
  // The mask 07777 also brings in the set-id and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
#endif
  EXPECT_EQ(ReadPublicKeyFile(pub), key);
  EXPECT_EQ(Ed25519PublicKeyOf(ReadSecretKeyFile(secret)), key);

  const std::string secret_text = ReadFileBytes(secret);
  // One existing file is enough to refuse the pair, whichever of the two it is, and the other must
  // not be left behind as half a pair.
  EXPECT_THROW(MakeKeyFiles(secret, dir.path() / "other.pub"), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "other.pub"));
  EXPECT_THROW(MakeKeyFiles(dir.path() / "other.key", pub), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "other.key"));
  EXPECT_EQ(ReadFileBytes(secret), secret_text);
#ifndef _WIN32
  // A link planted at the secret key's name is not followed.
  fs::create_symlink(dir.path() / "target", dir.path() / "link.key");
  EXPECT_THROW(MakeKeyFiles(dir.path() / "link.key", dir.path() / "link.pub"), Error);
  // The link dangles, so a write through it would have created the target.
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
#endif
}

TEST(KeyFileTest, BadSecretKeyFilesAreRefused) {
  ScopedTempDir dir;
  const std::string good = "ed25519-secret:" + std::string(64, '3') + "\n";
  struct Case {
    const char* name;
    std::string content;
    fs::perms mode;
    const char* want;
  };
  const Case cases[] = {
      {"good", good, fs::perms(0600), nullptr},
#ifndef _WIN32
      {"group readable", good, fs::perms(0640), "mode 0640"},
      {"world readable", good, fs::perms(0644), "mode 0644"},
#endif
      {"public key instead", "ed25519:" + std::string(64, '3'), fs::perms(0600),
       "no secret key"},
      {"short", "ed25519-secret:abc", fs::perms(0600), "no secret key"},
      {"empty", "", fs::perms(0600), "no secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.Write(c.name, c.content);
    // Set after writing, as the mode of a new file depends on the umask. The content of the two
    // mode cases is good, so the mode alone must refuse them.
    fs::permissions(file, c.mode);
    if (c.want == nullptr) {
      EXPECT_NO_THROW(ReadSecretKeyFile(file));
      continue;
    }
    // Caught by hand rather than with EXPECT_THROW, so that the message is checked too: it must
    // tell a wrong mode from wrong content.
    try {
      ReadSecretKeyFile(file);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ReadSecretKeyFile(dir.path() / "missing"), Error);
  EXPECT_THROW(ReadSecretKeyFile(dir.path()), Error);
}

TEST(UtcTimestampTest, IsTheUtcTimeOfTheCall) {
  const auto format = [](std::time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(text);
  };
  // The clock may pass a second between these calls, so the stamp may match any second from before
  // to after, both included.
  const std::time_t before = std::time(nullptr);
  const std::string stamp = UtcTimestamp();
  const std::time_t after = std::time(nullptr);
  bool found = false;
  for (std::time_t t = before; t <= after; ++t) found = found || stamp == format(t);
  EXPECT_TRUE(found) << stamp << " is not " << format(before);
}

// A share and an expiry make a version 3 .sig, whose two more lines are
// signed like the rest: nobody on the way can widen, stop or prolong it.
TEST_F(ReleaseSignatureTest, TermsAreSignedInVersionThree) {
  // The current second, so the expiry is already reached when the release is verified.
  // VerifyRelease still gives kVerified and hands the expiry back in terms.
  const std::string expires = UtcTimestampOf(std::chrono::system_clock::now());
  const ReleaseTerms terms{10, expires};
  const std::string sig = SignRelease(list_, name_, pair_.seed, kReleased, terms);
  ASSERT_TRUE(sig.starts_with("tide-signature 3\n"));
  EXPECT_NE(sig.find("\nreleased " + std::string(kReleased) + "\nrollout 10\nexpires " +
                     expires + "\nlist "),
            std::string::npos);
  const VerifiedRelease release = VerifyRelease(sig, list_, pair_.public_key, name_);
  ASSERT_EQ(release.check, SignatureCheck::kVerified);
  EXPECT_EQ(release.terms, terms);
  EXPECT_EQ(release.list_digest, ToHex(Sha256OfFile(list_)));
  EXPECT_EQ(release.file_digests.size(), 2u);
  // A share of 0 must come back as 0 and not be taken for no share given.
  EXPECT_EQ(VerifyRelease(SignRelease(list_, name_, pair_.seed, kReleased, {0, ""}), list_,
                          pair_.public_key, name_).terms,
            (ReleaseTerms{0, ""}));

  struct Case { size_t line; const char* text; SignatureCheck want; };
  const Case cases[] = {
      {5, "rollout 100", SignatureCheck::kBadSignature},   // widened
      {5, "rollout 0", SignatureCheck::kBadSignature},     // stopped
      {6, "expires never", SignatureCheck::kBadSignature},  // prolonged
      {5, "rollout 101", SignatureCheck::kMalformed},
      {5, "rollout -1", SignatureCheck::kMalformed},
      {5, "rollout ", SignatureCheck::kMalformed},
      {6, "expires soon", SignatureCheck::kMalformed},
      {0, "tide-signature 2", SignatureCheck::kMalformed},  // read as version 2
  };
  // The first three edits are well-formed, so only the signature gives them away. The others fail
  // on form, such as a share outside 0 to 100.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VerifyRelease(ReplaceLine(sig, c.line, c.text), list_, pair_.public_key, name_)
                  .check,
              c.want);
  }
}

TEST_F(ReleaseSignatureTest, ResigningKeepsTheReleaseAndChangesItsTerms) {
  const std::string first = SignRelease(list_, name_, pair_.seed, kReleased, {10, ""});
  // The files may be gone: only the list and the old .sig are read.
  fs::remove_all(folder_);
  const ReleaseTerms later{50, UtcTimestampOf(std::chrono::system_clock::now())};
  // The release time and the file digests are taken over from the old text; only the terms are
  // new. The list lies beside the removed folder, so it is still there.
  const std::string again = ResignRelease(first, list_, pair_.seed, name_, later);
  const VerifiedRelease old_release = VerifyRelease(first, list_, pair_.public_key, name_);
  const VerifiedRelease new_release = VerifyRelease(again, list_, pair_.public_key, name_);
  ASSERT_EQ(new_release.check, SignatureCheck::kVerified);
  EXPECT_EQ(new_release.released, kReleased);
  EXPECT_EQ(new_release.file_digests, old_release.file_digests);
  EXPECT_EQ(new_release.terms, later);
  // Back to every machine for ever: the .sig is version 2 again.
  EXPECT_TRUE(ResignRelease(again, list_, pair_.seed, name_, {}).starts_with("tide-signature 2\n"));

  // Never over a release this key did not sign, nor for another program.
  const Ed25519KeyPair other = GenerateEd25519KeyPair();
  EXPECT_THROW(ResignRelease(first, list_, other.seed, name_, later), Error);
  // The edited share breaks the old signature; signing that text anew would make the change
  // genuine.
  EXPECT_THROW(ResignRelease(ReplaceLine(first, 5, "rollout 90"), list_, pair_.seed, name_, later),
               Error);
  EXPECT_THROW(ResignRelease(first, list_, pair_.seed, {"Other", "PROG.MD5"}, later), Error);
  EXPECT_THROW(SignRelease(list_, name_, pair_.seed, kReleased, {101, ""}), Error);
}

}  // namespace
}  // namespace tide
