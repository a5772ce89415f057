/*
 * Tests the TLS code that needs no network: reading pasted fingerprints, comparing a certificate's
 * hash with a pin, cutting a file into blocks, and reading out a connection after an upload. Two
 * fake streams derive from TlsStreamBase and override its virtual calls, so the shared code runs
 * with neither socket nor handshake. The failure tests compare whole messages, so a change of
 * wording in the TLS code has to be made here too.
 */
#include "common/net/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tls_backend.h"
#include "tests/support/scoped_temp_dir.h"

namespace tide {
namespace {

using test::ScopedTempDir;

// The first literal ends in a colon, so the two halves of 16 pairs join into one string of 32.
constexpr char kCanonical[] =
    "ED:25:0A:C0:4F:B8:B2:0C:01:AD:28:C8:B1:4B:F1:72:"
    "99:1E:B4:B7:F2:28:9E:6F:2D:58:2B:E6:CE:D0:30:05";

TEST(NormalizeFingerprintTest, FormsOperatorsPaste) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The "sha256 Fingerprint=" row also shows that the label may be in lower case. Length is judged
  // in digits: "ED:25" has 4 and the long row 66, where 64 are needed. A trailing space is
  // refused, not trimmed, and a SHA1 label is refused even though 64 good digits follow it.
  const Case cases[] = {
      {kCanonical, kCanonical},
      {"ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", kCanonical},
      {"sha256 Fingerprint=ED:25:0A:C0:4F:B8:B2:0C:01:AD:28:C8:B1:4B:F1:72:"
       "99:1E:B4:B7:F2:28:9E:6F:2D:58:2B:E6:CE:D0:30:05",
       kCanonical},
      {"SHA256:ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", kCanonical},
      {"", ""},
      {"ED:25", ""},  // too short
      {"ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced0300500", ""},  // too long
      {"xd250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", ""},
      {"ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005 ", ""},
      {"SHA1:ed250ac04fb8b20c01ad28c8b14bf172991eb4b7f2289e6f2d582be6ced03005", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NormalizeFingerprint(c.text), c.want);
  }
}

// The message of the FtpError `call` throws; empty when it throws none.
std::string FailureOf(const std::function<void()>& call) {
  // Any other exception type passes through and fails the test, so a case cannot succeed on the
  // wrong kind of error.
  try {
    call();
  } catch (const FtpError& e) {
    return e.what();
  }
  return "";
}

// SHA-256 of "abc" and of a million "a" (FIPS 180-2), in canonical form.
constexpr char kAbc[] =
    "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:"
    "B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD";
// A million bytes are exactly 15625 SHA-256 blocks of 64 bytes, so the padding needs a block of
// its own; "abc" and its padding share one block.
constexpr char kMillionA[] =
    "CD:C7:6E:5C:99:14:FB:92:81:A1:C7:E2:84:D7:3E:67:"
    "F1:80:9A:48:A4:97:20:0E:04:6D:39:CC:C7:11:2C:D0";

TEST(TlsPinTest, ComparesTheSha256OfTheCertificate) {
  struct Case {
    std::string der;
    const char* pin;
    std::string want;
  };
  // CheckPin hashes the bytes without parsing them, so plain text can serve as a certificate. The
  // mismatch row fixes the order of the message: the fingerprint received, then the pinned one.
  // Empty bytes are reported as a missing certificate, not as a mismatch.
  const Case cases[] = {
      {"abc", kAbc, ""},
      {std::string(1000000, 'a'), kMillionA, ""},
      {"abc", kMillionA,
       std::string("TLS: the certificate of ftp.example has the SHA-256 fingerprint ") + kAbc +
           ", not the pinned " + kMillionA},
      {"", kAbc, "TLS: ftp.example sent no certificate"},
  };
  for (const Case& c : cases) {
    // Cut to 8 characters so that a failure does not print the million-byte input.
    SCOPED_TRACE(c.der.substr(0, 8));
    EXPECT_EQ(FailureOf([&] { tls::CheckPin(c.der, c.pin, "ftp.example"); }), c.want);
  }
}

TEST(TlsPinTest, PinnedFingerprintIsCanonicalOrRefused) {
  TlsOptions options;
  options.required = true;
  // TLS without a pin is valid: the empty result leaves the decision to the trust store and the
  // host name.
  EXPECT_EQ(tls::PinnedFingerprint(options), "");
  options.fingerprint = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(tls::PinnedFingerprint(options), kAbc);
  // Six digits have no canonical form. Returning empty here would read as "no pin" and silently
  // drop the user's setting, so it must throw.
  options.fingerprint = "BA:78:16";
  EXPECT_EQ(FailureOf([&] { tls::PinnedFingerprint(options); }),
            "TLS: the pinned certificate fingerprint is not 64 hex digits: BA:78:16");
}

// Records what SendFile hands to Send; nothing else is called.
class RecordingTlsStream : public tls::TlsStreamBase {
 public:
  explicit RecordingTlsStream(size_t file_block) : TlsStreamBase(file_block) {}
  std::vector<std::string> sends;

  void Send(const char* data, size_t size) override { sends.emplace_back(data, size); }
  void SetIdleTimeout(std::chrono::milliseconds) override {}
  size_t Receive(char*, size_t) override { return 0; }
  std::optional<size_t> ReceiveWithin(char*, size_t, std::chrono::milliseconds) override {
    return 0;
  }
  bool WaitReadable(std::chrono::milliseconds) override { return true; }
  void ShutdownSend() override {}
  // Throws so that a SendFile that reached for the socket would fail the test.
  Socket& tcp() override { throw std::logic_error("no socket"); }
};

TEST(TlsStreamTest, SendFileSendsBlocksUpToTheCountOrTheEnd) {
  ScopedTempDir dir;
  std::FILE* file = std::fopen(dir.Write("f", "0123456789").string().c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // With blocks of 4, a count of 6 gives "0123" and then the 2 bytes still wanted, "45". The calls
  // share one FILE, so the next starts at "6".
  RecordingTlsStream stream(4);
  EXPECT_EQ(stream.SendFile(file, 6), 6u);
  EXPECT_EQ(stream.sends, (std::vector<std::string>{"0123", "45"}));
  stream.sends.clear();
  EXPECT_EQ(stream.SendFile(file, 100), 4u);  // the file ends first
  EXPECT_EQ(stream.sends, std::vector<std::string>{"6789"});
  stream.sends.clear();
  // At the end of the file the result is 0 and Send is not called, not even with an empty block.
  EXPECT_EQ(stream.SendFile(file, 5), 0u);
  EXPECT_TRUE(stream.sends.empty());
  std::fclose(file);
}

// A server's side of a data connection after an upload, as DrainUntilClosed
// sees it: each read gives `chunk` bytes after `pace`, or ends the stream
// once `total` bytes were given (never, with SIZE_MAX), or fails.
class ServerAfterUpload : public tls::TlsStreamBase {
 public:
  ServerAfterUpload(size_t chunk, std::chrono::milliseconds pace, size_t total, bool fails)
      : TlsStreamBase(1), chunk_(chunk), pace_(pace), total_(total), fails_(fails) {}
  size_t given = 0;
  int reads = 0;

  std::optional<size_t> ReceiveWithin(char*, size_t size, std::chrono::milliseconds) override {
    ++reads;
    if (fails_) throw FtpError("reset");
    std::this_thread::sleep_for(pace_);
    // Once given equals total this is 0, which means end of stream: with a total of 300 the first
    // read can give 300 and the next gives 0. With SIZE_MAX the remainder stays far above zero for
    // the whole test.
    const size_t n = std::min({chunk_, size, total_ - given});
    given += n;
    return n;
  }
  void Send(const char*, size_t) override {}
  void SetIdleTimeout(std::chrono::milliseconds) override {}
  size_t Receive(char*, size_t) override { throw std::logic_error("not used"); }
  bool WaitReadable(std::chrono::milliseconds) override { return true; }
  void ShutdownSend() override {}
  Socket& tcp() override { throw std::logic_error("no socket"); }

 private:
  size_t chunk_;
  std::chrono::milliseconds pace_;
  size_t total_;
  bool fails_;
};

// A server that keeps sending after an upload cannot hold its end: the
// reading stops at a byte count or a time, whichever comes first.
TEST(DrainUntilClosedTest, StopsAtTheCloseOrItsBounds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    ServerAfterUpload server;
    size_t want_given;  // SIZE_MAX: stopped by the time bound
  };
  // The flood must stop at exactly 65536 bytes, which is 16 full chunks of 4096. The trickle needs
  // at least 2 ms a byte, so 100 ms allows only some 50 bytes and the time bound ends it. The
  // reset row passes only if DrainUntilClosed swallows the FtpError.
  Case cases[] = {
      {"a session ticket, then the close", {300, milliseconds(0), 300, false}, 300},
      {"floods at full speed", {4096, milliseconds(0), SIZE_MAX, false}, 64 * 1024},
      {"trickles a byte at a time", {1, milliseconds(2), SIZE_MAX, false}, SIZE_MAX},
      {"resets", {1, milliseconds(0), SIZE_MAX, true}, 0},
  };
  // By reference, because the drain changes the server's counters, which are read afterwards.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls::DrainUntilClosed(c.server, 64 * 1024, milliseconds(100));
    if (c.want_given != SIZE_MAX) {
      EXPECT_EQ(c.server.given, c.want_given);
    } else {
      // The exact count depends on how long each sleep really takes, so only a range is checked.
      EXPECT_GT(c.server.given, 0u);
      EXPECT_LT(c.server.given, 64u * 1024u);
    }
  }
}

}  // namespace
}  // namespace tide
