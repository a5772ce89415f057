// FtpClient against real servers (pyftpdlib and vsftpd, the same tests) and
// against a scripted server for the faults real servers do not make. The
// connections that fail before any server answers are in ftp_client_test.cpp.
#include "common/net/ftp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/base/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/ftp_test_server.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_ftp_server.h"

namespace tide {
namespace {

using std::chrono::milliseconds;
using test::PyFtpServer;
using test::ScriptedFtpServer;
using test::ScriptedSession;
using test::ScopedTempDir;
using test::VsftpdServer;

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Tests that
// replace one content with another use different seeds, so bytes left over from the old content
// would show in the comparison.
std::string RandomBytes(size_t size, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Records the transfer events as they come.
class EventRecorder : public TransferObserver {
 public:
  // A download reports 0 here and an upload the size of the local file, as the tests below check.
  void WorkBegin(int64_t count_max) override {
    ++begins;
    begin_count_max = count_max;
    order += "B";
  }
  void Work(int64_t count) override {
    counts.push_back(count);
    // Steps in a row collapse into one W, so the order reads BWE whether a file took one block or
    // a hundred. A W after an E would be added and show as a fault.
    if (order.empty() || order.back() != 'W') order += "W";
    // The count is recorded before the throw, so the step that reached the limit is in counts. The
    // exception goes up through the client's transfer call, which is how the tests break a
    // transfer off at a chosen point.
    if (abort_at >= 0 && count >= abort_at) throw std::runtime_error("stopped by test");
  }
  void WorkEnd() override {
    ++ends;
    order += "E";
  }
  // Assigning a fresh recorder also puts abort_at back to -1, so a transfer after Clear runs to
  // its end. The object stays at its address, and the client's pointer to it stays good.
  void Clear() { *this = EventRecorder(); }

  int begins = 0;
  int ends = 0;
  // -1 means no transfer began, which differs from the 0 a download or an empty upload reports.
  int64_t begin_count_max = -1;
  std::vector<int64_t> counts;
  std::string order;     // "BWE": begin, one or more steps, end
  // A negative value never stops a transfer.
  int64_t abort_at = -1;  // Work throws once this many bytes moved
};

// Each step is at most one block, counts rise, and the last is `total`.
void ExpectSteps(const std::vector<int64_t>& counts, int64_t total) {
  // Guards the back() below, which needs at least one element. ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_FALSE(counts.empty());
  // Counts are running totals, so starting from 0 holds the first step to the same limits as the
  // rest. 100000 bytes need at least four steps: three of 32768 make 98304, and 1696 remain.
  int64_t previous = 0;
  for (int64_t c : counts) {
    EXPECT_GT(c, previous);
    EXPECT_LE(c - previous, 32768);
    previous = c;
  }
  EXPECT_EQ(counts.back(), total);
}

// ---- Real servers -----------------------------------------------------------

template <typename Server>
class FtpClientServerTest : public ::testing::Test {
 protected:
  // The skip returns before a server is made, and googletest then leaves out the test body, so no
  // test meets the null server_. The check is compiled for vsftpd alone; pyftpdlib has no such way
  // out here.
  void SetUp() override {
    if constexpr (std::is_same_v<Server, VsftpdServer>) {
      std::string why = VsftpdServer::Unavailable();
      if (!why.empty()) GTEST_SKIP() << why;
    }
    server_ = std::make_unique<Server>();
    client_.SetObserver(&events_);
  }

  void Login() { client_.Connect(server_->host(), server_->user(), server_->password()); }
  std::string Local(const std::string& name) const { return local_.File(name); }

  // Members are destroyed in reverse order, so the client goes while the server it may still be
  // connected to is running.
  std::unique_ptr<Server> server_;
  ScopedTempDir local_;
  FtpClient client_;
  EventRecorder events_;
};

using Servers = ::testing::Types<PyFtpServer, VsftpdServer>;
// Puts the server's name in place of googletest's type index in the suite's name, so a failure
// says which server it came from.
class ServerNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, PyFtpServer> ? "pyftpdlib" : "vsftpd";
  }
};
TYPED_TEST_SUITE(FtpClientServerTest, Servers, ServerNames);

TYPED_TEST(FtpClientServerTest, LogsInAndDisconnects) {
  // The fixture is a template and its members depend on the server type, so typed tests must reach
  // them through this->.
  this->Login();
  EXPECT_TRUE(this->client_.Connected());
  EXPECT_EQ(this->client_.Pwd(), "/");
  this->client_.Noop();
  this->client_.Disconnect();
  EXPECT_FALSE(this->client_.Connected());
  this->client_.Disconnect();  // nothing when not connected
  EXPECT_THROW(this->client_.Noop(), FtpError);
}

TYPED_TEST(FtpClientServerTest, BadPasswordFailsWithReplyAndClosesConnection) {
  // A prefix before the right password makes one that is surely wrong, and long enough that
  // finding it in the message below can't be chance.
  const std::string wrong = "Wrong-" + this->server_->password();
  try {
    this->client_.Connect(this->server_->host(), this->server_->user(), wrong);
    FAIL() << "login with a wrong password succeeded";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.reply_code(), 530) << e.what();
    EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos) << e.what();
  }
  EXPECT_FALSE(this->client_.Connected());
  // The same client logs in afterwards.
  this->Login();
  EXPECT_TRUE(this->client_.Connected());
}

TYPED_TEST(FtpClientServerTest, DirectoriesAndSizes) {
  this->server_->PutFile("sub/a.bin", RandomBytes(1234));
  this->Login();
  this->client_.Mkd("new");
  try {
    this->client_.Mkd("new");
    FAIL() << "MKD of an existing folder succeeded";
  } catch (const FtpError& e) {
    // Only the class of the reply is checked, as servers may choose different 5xx codes for a
    // folder that exists.
    EXPECT_GE(e.reply_code(), 500) << e.what();
  }
  EXPECT_THROW(this->client_.Cwd("missing"), FtpError);
  EXPECT_TRUE(this->client_.Connected());  // a refused command keeps the connection
  EXPECT_EQ(this->client_.Size("sub/a.bin"), 1234);
  // A missing file is an answer, -1, and not an exception as with Cwd and Mkd above.
  EXPECT_EQ(this->client_.Size("sub/missing.bin"), -1);
  this->client_.Cwd("sub");
  EXPECT_EQ(this->client_.Pwd(), "/sub");
  EXPECT_EQ(this->client_.Size("a.bin"), 1234);
  this->client_.Cwd("/new");
  EXPECT_EQ(this->client_.Pwd(), "/new");
  EXPECT_TRUE(std::filesystem::is_directory(this->server_->root() + "/new"));
}

// More names than may wait for their replies at once, every third missing:
// each size lands on its own name, and the next command gets its own reply.
TYPED_TEST(FtpClientServerTest, SizesOfManyNamesInOrder) {
  std::vector<std::string> names;
  std::vector<int64_t> want;
  for (int i = 0; i < 600; ++i) {
    names.push_back("d/f" + std::to_string(i));
    // Each present file is as long as its number, so a reply given to the wrong name shows as a
    // wrong size. f0 is empty and must give 0, f1 gives 1, f2 is missing and must give -1, f3
    // gives 3.
    want.push_back(i % 3 == 2 ? -1 : i);
    if (i % 3 != 2) this->server_->PutFile(names.back(), std::string(i, 'x'));
  }
  this->Login();
  EXPECT_EQ(this->client_.Sizes(names), want);
  EXPECT_EQ(this->client_.Sizes({}), std::vector<int64_t>{});
  // A reply left unread by the 600 requests would be taken here as the answer to PWD.
  EXPECT_EQ(this->client_.Pwd(), "/");
}

TYPED_TEST(FtpClientServerTest, DownloadNewOverwriteAndExisting) {
  const std::string content = RandomBytes(100000);
  this->server_->PutFile("d/file.bin", content);
  this->Login();
  const std::string local = this->Local("file.bin");

  // The last two arguments are overwrite and resume, in that order.
  this->client_.Download("d/file.bin", local, false, false);
  EXPECT_EQ(test::ReadFileBytes(local), content);
  EXPECT_EQ(this->events_.order, "BWE");
  EXPECT_EQ(this->events_.begin_count_max, 0);
  ExpectSteps(this->events_.counts, 100000);

  // Neither overwrite nor resume: the local file stays as it is.
  test::WriteFileBytes(local, "local text that is kept");
  this->events_.Clear();
  try {
    this->client_.Download("d/file.bin", local, false, false);
    FAIL() << "download over an existing file succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Destination file already exists.");
  }
  EXPECT_EQ(test::ReadFileBytes(local), "local text that is kept");
  // The refusal comes before the transfer begins, so the observer hears nothing of it.
  EXPECT_EQ(this->events_.order, "");

  // Overwrite replaces a longer local file completely.
  test::WriteFileBytes(local, RandomBytes(150000, 7));
  this->client_.Download("d/file.bin", local, true, false);
  EXPECT_EQ(test::ReadFileBytes(local), content);
}

TYPED_TEST(FtpClientServerTest, ResumesAfterTransferBrokeOff) {
  // The odd 123 bytes keep the size from being a multiple of the 32768-byte block, so the end of
  // the file is a short step.
  const int64_t size = 3 * 1024 * 1024 + 123;
  const std::string content = RandomBytes(size, 3);
  this->server_->PutFile("big.bin", content);
  this->Login();
  const std::string local = this->Local("big.bin");

  this->events_.abort_at = 1024 * 1024;
  EXPECT_THROW(this->client_.Download("big.bin", local, true, false), std::runtime_error);
  EXPECT_EQ(this->events_.begins, 1);
  EXPECT_EQ(this->events_.ends, 1);  // also when the transfer broke off
  // The size is read from the disk because the exact stopping point depends on how the blocks
  // arrived. It must lie strictly between 0 and the whole, or the resume below would have nothing
  // to prove.
  const int64_t partial = static_cast<int64_t>(std::filesystem::file_size(local));
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, size);
  // What is on the disk must be an exact beginning of the file, since a resume only appends to it.
  EXPECT_EQ(test::ReadFileBytes(local), content.substr(0, partial));

  // The same connection goes on; the rest is appended, counted from 0.
  this->events_.Clear();
  EXPECT_TRUE(this->client_.Connected());
  // With resume set, an existing local file is accepted although overwrite is off.
  this->client_.Download("big.bin", local, false, true);
  EXPECT_EQ(test::ReadFileBytes(local), content);
  // If the first try stopped at exactly 1048576 bytes, the counts now end at 3145851 - 1048576 =
  // 2097275, not at the size of the file.
  ExpectSteps(this->events_.counts, size - partial);
}

TYPED_TEST(FtpClientServerTest, UploadReplacesRemoteFile) {
  // The old file is longer than the new one, so an upload that wrote over it without cutting it
  // would leave 130000 old bytes at the end.
  this->server_->PutFile("up/target.bin", RandomBytes(200000, 5));
  const std::string content = RandomBytes(70000, 6);
  test::WriteFileBytes(this->Local("src.bin"), content);
  this->Login();

  this->client_.Upload(this->Local("src.bin"), "up/target.bin");
  EXPECT_EQ(this->server_->GetFile("up/target.bin"), content);
  EXPECT_EQ(this->events_.order, "BWE");
  EXPECT_EQ(this->events_.begin_count_max, 70000);
  ExpectSteps(this->events_.counts, 70000);
}

TYPED_TEST(FtpClientServerTest, BrokenUploadFailsAndKeepsConnection) {
  const int64_t size = 4 * 1024 * 1024;
  test::WriteFileBytes(this->Local("src.bin"), RandomBytes(size, 8));
  this->Login();
  // The stop comes after a sixteenth of the file, which leaves a wide margin for the server's copy
  // to be shorter than the whole when its size is checked.
  this->events_.abort_at = 256 * 1024;
  EXPECT_THROW(this->client_.Upload(this->Local("src.bin"), "part.bin"), std::runtime_error);
  EXPECT_EQ(this->events_.order, "BWE");
  EXPECT_LT(std::filesystem::file_size(this->server_->root() + "/part.bin"),
            static_cast<uintmax_t>(size));
  this->events_.Clear();
  // There is no new login: the upload to the same name succeeds only if the replies of the broken
  // one were read to their end.
  this->client_.Upload(this->Local("src.bin"), "part.bin");
  EXPECT_EQ(std::filesystem::file_size(this->server_->root() + "/part.bin"),
            static_cast<uintmax_t>(size));
}

TYPED_TEST(FtpClientServerTest, EmptyFileGivesBeginAndEndOnly) {
  this->server_->PutFile("empty.bin", "");
  test::WriteFileBytes(this->Local("empty-up.bin"), "");
  this->Login();

  this->client_.Download("empty.bin", this->Local("empty.bin"), true, false);
  // No step of 0 bytes is reported, so an observer can rely on each count being larger than the
  // one before.
  EXPECT_EQ(this->events_.order, "BE");
  // The local file must be made even though no byte arrived to be written.
  EXPECT_TRUE(std::filesystem::exists(this->Local("empty.bin")));

  this->events_.Clear();
  this->client_.Upload(this->Local("empty-up.bin"), "empty-up.bin");
  EXPECT_EQ(this->events_.order, "BE");
  EXPECT_EQ(this->events_.begin_count_max, 0);
  EXPECT_EQ(this->server_->GetFile("empty-up.bin"), "");
}

TYPED_TEST(FtpClientServerTest, RefusedCommandRaisesNoEvents) {
  this->Login();
  try {
    this->client_.Download("missing.bin", this->Local("missing.bin"), true, false);
    FAIL() << "download of a missing file succeeded";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.reply_code(), 550) << e.what();
  }
  test::WriteFileBytes(this->Local("src.bin"), "data");
  EXPECT_THROW(this->client_.Upload(this->Local("src.bin"), "no/such/dir/x.bin"), FtpError);
  EXPECT_EQ(this->events_.order, "");
  this->client_.Noop();  // still in step with the server
}

TYPED_TEST(FtpClientServerTest, MissingLocalFileFailsUpload) {
  this->Login();
  // A local fault is an IoError, not an FtpError, so a caller can tell it from a refusal by the
  // server.
  EXPECT_THROW(this->client_.Upload(this->Local("absent.bin"), "x.bin"), IoError);
  EXPECT_EQ(this->events_.order, "");
  this->client_.Noop();
}

// ---- pyftpdlib variants -----------------------------------------------------

TEST(FtpClientPyftpdlibTest, PasvAddressIsNotTrusted) {
  // The server names 127.0.0.2 in its PASV reply, where nothing listens.
  PyFtpServer server(PyFtpServer::Options{.masquerade = "127.0.0.2"});
  server.PutFile("a.bin", "masquerade");
  ScopedTempDir local;
  FtpClient client;
  client.Connect(server.host(), server.user(), server.password());
  // This works only if the client takes the port from the PASV reply and connects to the host it
  // is already talking to.
  client.Download("a.bin", local.File("a.bin"), false, false);
  EXPECT_EQ(test::ReadFileBytes(local.File("a.bin")), "masquerade");
}

TEST(FtpClientPyftpdlibTest, ResumeOnServerThatCannotRestart) {
  PyFtpServer server(PyFtpServer::Options{.masquerade = "", .no_rest = true});
  server.PutFile("a.bin", "whole content");
  ScopedTempDir local;
  // The local text is a true beginning of the remote file, as after a broken transfer. Appending
  // the whole file to it would give "wholewhole content", which the last check would catch.
  test::WriteFileBytes(local.File("a.bin"), "whole");
  FtpClient client;
  client.Connect(server.host(), server.user(), server.password());
  // Resume cannot count: an existing file without overwrite fails at once.
  try {
    client.Download("a.bin", local.File("a.bin"), false, true);
    FAIL() << "download succeeded";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Destination file already exists.");
  }
  // With overwrite the file is fetched from its start.
  client.Download("a.bin", local.File("a.bin"), true, true);
  EXPECT_EQ(test::ReadFileBytes(local.File("a.bin")), "whole content");
}

// ---- Scripted faults --------------------------------------------------------

class FtpClientScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override { client_.SetObserver(&events_); }
  // The one client serves several scripted servers in turn, so Connect must work again after a
  // Disconnect or a failed login.
  void Login(ScriptedFtpServer& server) { client_.Connect(server.host(), "user", kPassword); }

  static constexpr const char* kPassword = "Secret-Pa55";
  ScopedTempDir local_;
  FtpClient client_{milliseconds(2000)};
  EventRecorder events_;
};

TEST_F(FtpClientScriptedTest, MultiLineRepliesAndOddSizes) {
  struct Case {
    const char* reply;
    int64_t want;
  };
  // The script replies in the order of this table and the loop below asks in the same order.
  // 3221225472 is above 2147483647, the largest signed 32-bit value. A number followed by anything
  // but blanks, such as 12x, counts as no size, and in a multi-line reply the last line gives it.
  const Case cases[] = {
      {"213 1234", 1234},
      {"213   1234  ", 1234},
      {"213 3221225472", 3221225472LL},  // 3 GiB: over 32 bits
      {"213 size 77", 77},               // the part after the first blank
      {"213-Size follows\r\n more text\r\n213 42", 42},
      {"213 ", -1},
      {"213 abc", -1},
      {"213 12x", -1},
      {"550 No such file", -1},
  };
  ScriptedFtpServer server([&](ScriptedSession& s) {
    // A line with a hyphen after the code opens a multi-line reply, which ends at the line with
    // the same code and a blank. Lines between may lack the code, as "   please" does in the next
    // reply.
    s.Reply("220-Welcome\r\n220-to the\r\n220 scripted server");
    s.Expect("USER ", "331-Password\r\n   please\r\n331 now");
    s.Expect("PASS ", "230 ok");
    s.Expect("TYPE I", "200 ok");
    s.Expect("SYST", "500 unknown command");  // accepted at login
    // Both lines hold a quoted folder; the first one counts, so Pwd must give "/first dir" and not
    // "/other".
    s.Expect("PWD", "257-\"/first dir\" is here\r\n257 \"/other\"");
    for (const Case& c : cases) s.Expect("SIZE f", c.reply);
    s.WaitForClose(milliseconds(2000));
  });
  Login(server);
  EXPECT_EQ(client_.Pwd(), "/first dir");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(client_.Size("f"), c.want);
  }
  // Closing first lets the script's WaitForClose end before its failure is read.
  client_.Disconnect();
  EXPECT_EQ(server.failure(), "");
}

TEST_F(FtpClientScriptedTest, FinalReply426Or450FailsTheTransfer) {
  struct Case {
    const char* final_reply;
    const char* follow_up;  // nullptr: none
    int code;
  };
  const Case cases[] = {
      {"426 Connection closed; transfer aborted.", nullptr, 426},
      {"426 Connection closed; transfer aborted.", "226 Closing data connection.", 426},
      {"450 File unavailable.", "226 Done.", 450},
  };
  const std::string part = RandomBytes(50000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_reply + std::string(c.follow_up ? " + follow-up" : ""));
    // The recorder adds to its order, so without this the second case would read BWEBWE.
    events_.Clear();
    ScriptedFtpServer server([&](ScriptedSession& s) {
      s.Login();
      s.Passive();
      s.Expect("RETR f", "150 Opening data connection.");
      s.AcceptData();
      s.SendData(part);
      s.CloseData();
      // By now all 50000 bytes have arrived and the data connection has closed in the normal way,
      // so this reply alone tells the client that the transfer failed.
      s.Reply(c.final_reply);
      // The client must read this late reply too, yet still report the earlier code: 426 followed
      // by 226 stays 426. Left unread, the 226 would be taken as the answer to NOOP.
      if (c.follow_up) s.Reply(c.follow_up);
      s.Expect("NOOP", "200 still here");
      s.WaitForClose(milliseconds(2000));
    });
    Login(server);
    try {
      // Overwrite is on because the file of the case before is still there.
      client_.Download("f", local_.File("f"), true, false);
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "a broken transfer counted as success";
    } catch (const FtpError& e) {
      EXPECT_EQ(e.reply_code(), c.code) << e.what();
    }
    EXPECT_EQ(events_.order, "BWE");
    EXPECT_EQ(test::ReadFileBytes(local_.File("f")), part);  // kept for a resume
    client_.Noop();  // the follow-up did not shift the replies
    client_.Disconnect();
    EXPECT_EQ(server.failure(), "");
  }
}

TEST_F(FtpClientScriptedTest, SilentServerTimesOut) {
  // Far below the 5000 ms the scripts wait, so it is the client that gives up and not the server
  // that closes.
  client_.SetIdleTimeout(milliseconds(300));
  {  // Silent after the greeting: the login fails and closes.
    ScriptedFtpServer server([&](ScriptedSession& s) {
      s.Reply("220 hello");
      s.WaitForClose(milliseconds(5000));
    });
    EXPECT_THROW(Login(server), FtpError);
    EXPECT_FALSE(client_.Connected());
  }
  {  // Silent in mid-download: the transfer fails and still ends its events.
    ScriptedFtpServer server([&](ScriptedSession& s) {
      s.Login();
      s.Passive();
      s.Expect("RETR f", "150 Opening data connection.");
      s.AcceptData();
      s.SendData("some bytes");
      // The data connection is left open without a final reply, so the client has no sign of an
      // end and must wait for more bytes until its timeout.
      s.WaitForClose(milliseconds(5000));
    });
    Login(server);
    EXPECT_THROW(client_.Download("f", local_.File("f"), true, false), FtpError);
    EXPECT_EQ(events_.order, "BWE");
    // Bytes that came before the silence are on the disk, where a resume can use them.
    EXPECT_EQ(test::ReadFileBytes(local_.File("f")), "some bytes");
  }
}

TEST_F(FtpClientScriptedTest, ReplyLineOver16384BytesFails) {
  const std::string fits(16000, 'a');
  ScriptedFtpServer server([&](ScriptedSession& s) {
    s.Login();
    // With the code, the blank and the two quotes this line has 16006 bytes and fits; the next has
    // 20006 and does not.
    s.Expect("PWD", "257 \"" + fits + "\"");
    s.Expect("PWD", "257 \"" + std::string(20000, 'b') + "\"");
    s.WaitForClose(milliseconds(2000));
  });
  Login(server);
  EXPECT_EQ(client_.Pwd(), fits);
  EXPECT_THROW(client_.Pwd(), FtpError);
}

TEST_F(FtpClientScriptedTest, PasswordNeverInMessages) {
  // A server that echoes the password it was sent, in the login refusal
  // and in later replies of the same connection.
  struct Case {
    const char* name;
    // When set, call is null. Login then throws before it is used, and if it did not, the ASSERT
    // in the try block would return first.
    bool login_fails;
    std::function<void(FtpClient&)> call;
  };
  const Case cases[] = {
      {"login refused", true, nullptr},
      {"CWD refused", false, [](FtpClient& c) { c.Cwd("dir"); }},
      {"multi-line refusal", false, [](FtpClient& c) { c.Mkd("dir"); }},
      {"PWD without a folder", false, [](FtpClient& c) { c.Pwd(); }},
      {"odd PASV reply", false,
       [this](FtpClient& c) { c.Download("f", local_.File("f"), true, false); }},
      {"not a reply", false, [](FtpClient& c) { c.Noop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server([&](ScriptedSession& s) {
      s.Reply("220 hello");
      s.Expect("USER ", "331 password please");
      // Drops the five characters of "PASS " and keeps the password as it came over the
      // connection.
      const std::string pass = s.Command().substr(5);
      if (c.login_fails) {
        s.Reply("530 Login incorrect: " + pass);
        return;
      }
      // The login succeeds here, so the client must go on masking the password in replies that
      // come long after PASS was sent.
      s.Reply("230 welcome, " + pass);
      s.Expect("TYPE I", "200 binary");
      s.Expect("SYST", "215 UNIX");
      // Each case sends one command after the login, so one read is enough and its prefix picks
      // the reply. rfind with position 0 matches only at the start.
      const std::string command = s.Command();
      if (command.rfind("CWD", 0) == 0) s.Reply("550 " + pass + ": no such folder");
      if (command.rfind("MKD", 0) == 0) s.Reply("550-Refused\r\n550 for " + pass);
      // Accepted by its code, but without a quoted folder, so Pwd must fail and its message may
      // quote the reply.
      if (command.rfind("PWD", 0) == 0) s.Reply("257 " + pass);
      // The brackets hold no address and port, so the download fails before any RETR.
      if (command.rfind("PASV", 0) == 0) s.Reply("227 (" + pass + ")");
      // The line starts with the password where a three-digit code belongs, so it can't be read as
      // a reply at all.
      if (command.rfind("NOOP", 0) == 0) s.Reply(pass + " says hello");
      s.WaitForClose(milliseconds(2000));
    });
    try {
      Login(server);
      ASSERT_FALSE(c.login_fails) << "login succeeded";
      c.call(client_);
      ADD_FAILURE() << "the call succeeded";
    } catch (const FtpError& e) {
      EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
      // The mask shows that the server's text did reach the message. Without this check a message
      // that left the text out would pass, and the masking would go untested.
      EXPECT_NE(std::string(e.what()).find("***"), std::string::npos) << e.what();
    }
    client_.Disconnect();
    EXPECT_EQ(server.failure(), "");
  }
}

TEST_F(FtpClientScriptedTest, LineBreakInNameIsNotSent) {
  ScriptedFtpServer server([&](ScriptedSession& s) {
    s.Login();
    s.Expect("NOOP", "200 ok");
    s.WaitForClose(milliseconds(2000));
  });
  Login(server);
  // Sent as it is, the line break would end the CWD command and the server would read the rest as
  // a second command, DELE.
  EXPECT_THROW(client_.Cwd("dir\r\nDELE important"), FtpError);
  // A line feed alone is refused as well, since some servers take it as the end of a command.
  EXPECT_THROW(client_.Size(std::string("a\nb")), FtpError);
  // The refusals happen before anything is sent, so the connection stays open and in step.
  client_.Noop();
  client_.Disconnect();
  for (const std::string& command : server.commands()) {
    EXPECT_EQ(command.find("DELE"), std::string::npos);
  }
}

TEST_F(FtpClientScriptedTest, Ipv6UsesEpsvOrThePortOfPasv) {
  std::unique_ptr<ScriptedFtpServer> server;
  const std::string content = RandomBytes(40000, 9);
  // Only the making of the server is inside the try, so a machine without ::1 skips the test while
  // a fault in the client still fails it.
  try {
    server = std::make_unique<ScriptedFtpServer>(
        [&](ScriptedSession& s) {
          s.Login();
          s.Passive();  // EPSV on IPv6
          s.Expect("RETR f", "150 Opening data connection.");
          s.AcceptData();
          s.SendData(content);
          s.CloseData();
          s.Reply("226 Done.");
          // A server without EPSV: the port of its PASV reply, on ::1.
          s.Expect("EPSV", "500 EPSV not understood.");
          // The reply names an IPv4 address, which is no use to a client connected over IPv6; only
          // its port can be used.
          s.Passive("127,0,0,1", true);
          s.Expect("RETR f", "150 Opening data connection.");
          s.AcceptData();
          s.SendData(content);
          s.CloseData();
          s.Reply("226 Done.");
          s.WaitForClose(milliseconds(2000));
        },
        true);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  Login(*server);
  client_.Download("f", local_.File("f"), true, false);
  EXPECT_EQ(test::ReadFileBytes(local_.File("f")), content);
  // A second local name is used, so the file from the first download can't stand in for this one.
  client_.Download("f", local_.File("g"), true, false);
  EXPECT_EQ(test::ReadFileBytes(local_.File("g")), content);
  client_.Disconnect();
  EXPECT_EQ(server->failure(), "");
}

}  // namespace
}  // namespace tide
