#include "common/net/ftp_client.h"
#include "common/net/host_form.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/errors.h"
#include "common/base/interruption.h"
#include "common/net/socket.h"
#include "common/net/tls.h"
#include "common/platform/fs.h"
#include "common/base/text.h"

namespace tide {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr size_t kMaxReplyLine = 16384;
// Replies nobody asked for that a command skips before it gives up: a
// server that floods them would otherwise hold it for ever.
constexpr int kMaxStrayReplies = 16;
// One socket call and one progress event per block.
constexpr size_t kBlockSize = 32768;
// Downloads write each block as soon as it arrived, from a buffer that
// stays in the CPU cache: gathering 1 MiB before each write cost about twice
// the system time for the copy into the page cache, and made a loaded
// machine's downloads slower than curl's. A download's block is larger than
// an upload's: a fast sender fills the socket faster than 32 KiB receives
// drain it, and 256 KiB ones (one receive, one write) cost about 40% less
// system time per byte while the buffer still fits the CPU cache. (Uploads
// hand the file to the socket layer, which sends it without copying where
// it can.)
constexpr size_t kDownloadBlockSize = 256 * 1024;
constexpr size_t kFileBufferSize = kDownloadBlockSize;
// How long a follow-up reply to a 426/450 may take before we go on, and
// how long a server may take to answer once we closed a broken data
// connection before the control connection is dropped too.
constexpr milliseconds kFollowUpWait{500};
// The longest a wait goes without looking for an interruption request: an
// operator's Ctrl-C must not wait for a stalled server's time-out.
constexpr milliseconds kInterruptSlice{100};

std::string Millis(milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// A stream whose reads must end by a deadline while it is armed: the TLS
// handshake runs over it, so that a server sending its handshake a byte at
// a time (each within the idle time-out) cannot hold the connection for
// hours. Once the handshake is done it is disarmed and only passes calls on.
class HandshakeDeadline : public Stream {
 public:
  HandshakeDeadline(std::unique_ptr<Stream> inner, milliseconds limit)
      : inner_(std::move(inner)), limit_(limit), deadline_(Clock::now() + limit) {}

  void Disarm() { armed_ = false; }

  void SetIdleTimeout(milliseconds timeout) override { inner_->SetIdleTimeout(timeout); }
  size_t Receive(char* data, size_t size) override {
    if (!armed_) return inner_->Receive(data, size);
    const std::optional<size_t> got = inner_->ReceiveWithin(data, size, Left());
    if (!got) throw Late();
    return *got;
  }
  std::optional<size_t> ReceiveWithin(char* data, size_t size, milliseconds wait) override {
    if (!armed_) return inner_->ReceiveWithin(data, size, wait);
    const std::optional<size_t> got = inner_->ReceiveWithin(data, size, std::min(wait, Left()));
    if (!got && Clock::now() >= deadline_) throw Late();
    return got;
  }
  void Send(const char* data, size_t size) override {
    if (armed_) Left();
    inner_->Send(data, size);
  }
  size_t SendFile(std::FILE* file, size_t size) override { return inner_->SendFile(file, size); }
  bool WaitReadable(milliseconds wait) override {
    return inner_->WaitReadable(armed_ ? std::min(wait, Left()) : wait);
  }
  void ShutdownSend() override { inner_->ShutdownSend(); }
  Socket& tcp() override { return inner_->tcp(); }

 private:
  // The time left; throws once there is none.
  milliseconds Left() {
    const auto left = std::chrono::ceil<milliseconds>(deadline_ - Clock::now());
    if (left <= milliseconds(0)) throw Late();
    return left;
  }
  FtpError Late() {
    return FtpError("TLS: the handshake with " + inner_->tcp().peer_address() +
                    " did not complete within " + Millis(limit_));
  }

  std::unique_ptr<Stream> inner_;
  milliseconds limit_;
  Clock::time_point deadline_;
  bool armed_ = true;
};

// A command whose reply is read later, in order.
struct Awaited {
  // kChecked: queued (NOOP, CWD), its reply must be one of `codes`.
  // kSize, kPassive: prefetched for the download that follows.
  enum Kind { kChecked, kSize, kPassive };
  std::string command;  // as the dialogue shows it
  std::array<int, 2> codes{};  // a kChecked reply's good codes
  Kind kind = kChecked;
  std::chrono::steady_clock::time_point deadline;  // set once it is sent
};

struct Reply {
  int code = 0;
  std::string text;  // every line, joined by "\n"
  std::string command;  // that drew it, as the dialogue shows it; empty for the greeting
};

bool IsOneOf(int code, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// A local file read or written in large unbuffered blocks.
class FtpClient::LocalFile {
 public:
  // `mode`: "rb", "wb" or "ab".
  LocalFile(const std::string& path, const char* mode)
      : path_(path), file_(os::OpenFileStream(os::LongPath(path), mode)) {
    if (!file_) Fail(mode[0] == 'r' ? "Cannot read " : "Cannot write ");
  }
  // A stream the caller opened and closes: Close only flushes it.
  LocalFile(std::FILE* file, const std::string& path) : path_(path), file_(file), owned_(false) {}
  ~LocalFile() {
    if (file_ && owned_) std::fclose(file_);
  }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  void Write(const char* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) Fail("Cannot write ");
  }
  std::FILE* get() const { return file_; }
  void Close() {
    FILE* f = file_;
    file_ = nullptr;
    if ((owned_ ? std::fclose(f) : std::fflush(f)) != 0) Fail("Cannot write ");
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    throw IoError(what + path_ + ": " + std::strerror(errno));
  }

  std::string path_;
  FILE* file_ = nullptr;
  bool owned_ = true;
};

namespace {

// Splits "name", "name:port", "[v6]", "[v6]:port" (and a bare IPv6 address).
void ParseHost(const std::string& host, std::string* name, int* port) {
  // What is no host (a comment pasted after the name) never reaches the
  // resolver.
  if (auto error = HostFormError(host, kSettingWords)) throw FtpError("Invalid host: " + *error);
  std::string port_text;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) throw FtpError("Invalid host: " + host);
    *name = host.substr(1, close - 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw FtpError("Invalid host: " + host);
      port_text = rest.substr(1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    size_t colon = host.find(':');
    *name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  } else {
    *name = host;
  }
  if (name->empty()) throw FtpError("No FTP host given");
  *port = 21;
  if (!host.empty() && (host.back() == ':' || !port_text.empty())) {
    int value = 0;
    auto [end, ec] = std::from_chars(port_text.data(),
                                     port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() ||
        value < 1 || value > 65535) {
      throw FtpError("Invalid port in host: " + host);
    }
    *port = value;
  }
}

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port. The address is
// not used: data goes to the control connection's peer.
int ParsePasvPort(const std::string& text) {
  size_t pos = text.find('(');
  if (pos == std::string::npos) {
    // Some servers leave out the parentheses: the first digit after the code.
    pos = text.find_first_of("0123456789", 4);
    if (pos == std::string::npos) return -1;
  } else {
    ++pos;
  }
  int numbers[6];
  const char* p = text.data() + pos;
  const char* end = text.data() + text.size();
  for (int i = 0; i < 6; ++i) {
    while (p < end && *p == ' ') ++p;
    auto [next, ec] = std::from_chars(p, end, numbers[i]);
    if (ec != std::errc() || numbers[i] < 0 || numbers[i] > 255) return -1;
    p = next;
    if (i < 5) {
      if (p >= end || *p != ',') return -1;
      ++p;
    }
  }
  return numbers[4] * 256 + numbers[5];
}

// "229 Entering Extended Passive Mode (|||port|)".
int ParseEpsvPort(const std::string& text) {
  size_t open = text.find('(');
  if (open == std::string::npos || open + 4 >= text.size()) return -1;
  char delimiter = text[open + 1];
  if (text[open + 2] != delimiter || text[open + 3] != delimiter) return -1;
  const char* p = text.data() + open + 4;
  const char* end = text.data() + text.size();
  int port = 0;
  auto [next, ec] = std::from_chars(p, end, port);
  if (ec != std::errc() || next >= end || *next != delimiter) return -1;
  return port;
}

// The number of a SIZE reply: the text after the code, trimmed, from after
// its first blank; -1 when that is not a number of 0 or more.
int64_t ParseSize(const std::string& text) {
  // Only the last line of a multi-line reply holds the size.
  size_t last = text.rfind('\n');
  std::string line = last == std::string::npos ? text : text.substr(last + 1);
  std::string rest = line.size() > 3 ? line.substr(3) : "";
  const char* blanks = " \t";
  size_t first = rest.find_first_not_of(blanks);
  if (first == std::string::npos) return -1;
  rest = rest.substr(first, rest.find_last_not_of(blanks) - first + 1);
  size_t blank = rest.find_first_of(blanks);
  if (blank != std::string::npos) {
    rest = rest.substr(rest.find_first_not_of(blanks, blank));
  }
  if (!rest.empty() && rest[0] == '+') rest.erase(0, 1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size() || value < 0) return -1;
  return value;
}

}  // namespace

struct FtpClient::Impl {
  Timeouts timeouts;
  TransferObserver* observer = nullptr;
  FtpDialogueObserver* dialogue = nullptr;
  TlsOptions tls_options;
  std::unique_ptr<TlsClient> tls;  // while connected with TLS; outlives control
  std::unique_ptr<Stream> control;
  std::string unread;    // control bytes received but not yet taken
  int can_resume = -1;   // -1: not asked on this connection yet
  std::string secret;    // the connection's password: kept out of messages
  // Commands sent whose replies are not read yet, oldest first: queued
  // NOOPs and CWDs (checked when read) and a prefetched SIZE and PASV/EPSV
  // (kept for the call that wants them).
  std::deque<Awaited> pending;
  // Queued command lines not sent yet: a run of NOOPs goes out in one send.
  std::string outbox;
  size_t outbox_lines = 0;
  std::vector<char> buffer;

  explicit Impl(const Timeouts& t) : timeouts(t) {}

  void Drop() {
    control.reset();
    tls.reset();
    unread.clear();
    pending.clear();
    outbox.clear();
    outbox_lines = 0;
    can_resume = -1;
  }

  std::string Scrub(std::string text) const {
    if (secret.empty()) return text;
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
    return text;
  }

  Stream& Control() {
    if (!control) throw FtpError("Not connected.");
    return *control;
  }

  // Any failure on the control connection leaves it out of step: drop it.
  template <typename F>
  auto Guarded(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const FtpError& e) {
      if (e.reply_code() == 0) Drop();
      throw;
    } catch (const Interrupted&) {
      Drop();
      throw;
    }
  }

  Clock::time_point ReplyDeadline() const { return Clock::now() + timeouts.reply; }
  // What a reply that misses a deadline of its own (not the reply
  // time-out's) fails with; empty for the reply time-out.
  std::string late_reply;

  // Some control bytes, before `deadline` and within the idle time-out.
  // Waits in slices, so that an interruption request is seen at once.
  size_t ReceiveControl(char* data, size_t size, Clock::time_point deadline) {
    Stream& socket = Control();
    const Clock::time_point idle_end = Clock::now() + timeouts.idle;
    const Clock::time_point end = std::min(deadline, idle_end);
    for (;;) {
      ThrowIfInterrupted();
      const auto left = std::max(milliseconds(0),
                                 std::chrono::ceil<milliseconds>(end - Clock::now()));
      std::optional<size_t> n =
          socket.ReceiveWithin(data, size, std::min(left, kInterruptSlice));
      if (n) {
        if (*n == 0) throw FtpError("Connection closed by the server.");
        return *n;
      }
      if (Clock::now() < end) continue;
      if (deadline <= idle_end) {
        if (!late_reply.empty()) throw FtpError(late_reply);
        throw FtpError("No complete reply within " + Millis(timeouts.reply) + ".");
      }
      throw FtpError("Connection to " + socket.tcp().peer_address() +
                     " timed out: nothing for " + Millis(timeouts.idle));
    }
  }

  std::string ReadLine(Clock::time_point deadline) {
    size_t scanned = 0;
    while (true) {
      size_t end = unread.find('\n', scanned);
      if (end != std::string::npos) {
        std::string line = unread.substr(0, end);
        unread.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxReplyLine) break;
        return line;
      }
      if (unread.size() > kMaxReplyLine + 1) break;
      scanned = unread.size();
      char chunk[16384];
      unread.append(chunk, ReceiveControl(chunk, sizeof(chunk), deadline));
    }
    throw FtpError("Reply line longer than " + std::to_string(kMaxReplyLine) +
                   " bytes.");
  }

  Reply ReadReply(Clock::time_point deadline) {
    return Guarded([&] {
      Reply reply;
      std::string line = ReadLine(deadline);
      if (dialogue) dialogue->ReplyRead(Scrub(text::FromAnsi(line)));
      if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3,
                                        [](char c) { return c >= '0' && c <= '9'; })) {
        throw FtpError("Invalid reply: " + Scrub(line).substr(0, 200));
      }
      reply.code = std::stoi(line.substr(0, 3));
      // Names in replies (PWD) come in the bytes the server keeps: the ANSI
      // code page on Windows.
      reply.text = text::FromAnsi(line);
      if (line.size() > 3 && line[3] == '-') {
        const std::string code = line.substr(0, 3);
        while (true) {
          std::string next = ReadLine(deadline);
          if (dialogue) dialogue->ReplyRead(Scrub(text::FromAnsi(next)));
          if (reply.text.size() + 1 + next.size() > kMaxReplyBytes) {
            throw FtpError("Reply longer than " + std::to_string(kMaxReplyBytes) +
                           " bytes.");
          }
          reply.text += "\n" + text::FromAnsi(next);
          if (next.compare(0, 3, code) == 0 && (next.size() == 3 || next[3] == ' ')) {
            break;
          }
        }
      }
      return reply;
    });
  }

  // The bytes of one command line, as they go on the wire.
  static std::string WireLine(const std::string& command) {
    if (command.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      // A name from outside must not smuggle in a second command.
      throw FtpError("Invalid character in FTP command argument.");
    }
    try {
      return text::ToAnsi(command) + "\r\n";
    } catch (const EncodingError&) {
      // Never the text itself: it may be the password.
      throw FtpError("Cannot send " + command.substr(0, command.find(' ')) +
                     ": a character has no form in the system's code page.");
    }
  }

  // Sends command lines in one go; nothing is read. Nothing new is begun
  // once an interruption was requested.
  void Write(const std::vector<std::string>& commands) {
    ThrowIfInterrupted();
    std::string lines;
    for (const std::string& command : commands) lines += WireLine(command);
    Stream& socket = Control();
    // Queued commands held back go first, in the same send.
    std::string batch = std::exchange(outbox, {});
    const size_t queued = std::exchange(outbox_lines, 0);
    batch += lines;
    Guarded([&] {
      socket.Send(batch.data(), batch.size());
      return 0;
    });
    SentQueued(queued);
    if (!dialogue) return;
    for (const std::string& command : commands) {
      dialogue->CommandSent(command.starts_with("PASS ") ? "PASS ****" : Scrub(command));
    }
  }
  void Write(const std::string& command) { Write(std::vector<std::string>{command}); }

  // Holds `command` (no argument from outside) until the next send, with
  // the reply it must get: one send then carries a whole run of them.
  void Queue(const char* command, std::array<int, 2> codes) {
    if (pending.empty() && outbox.empty()) DropStrays();
    ThrowIfInterrupted();
    Control();
    outbox += command;
    outbox += "\r\n";
    ++outbox_lines;
    pending.push_back({command, codes, Awaited::kChecked, Clock::time_point::max()});
  }

  // Sends what the outbox holds.
  void Flush() {
    if (outbox.empty()) return;
    Stream& socket = Control();
    const std::string batch = std::exchange(outbox, {});
    const size_t queued = std::exchange(outbox_lines, 0);
    Guarded([&] {
      socket.Send(batch.data(), batch.size());
      return 0;
    });
    SentQueued(queued);
  }

  // The last `count` queued commands went out: their reply time starts now.
  void SentQueued(size_t count) {
    const Clock::time_point deadline = ReplyDeadline();
    for (auto it = pending.end(); count > 0 && it != pending.begin(); --count) {
      --it;
      it->deadline = deadline;
      if (dialogue) dialogue->CommandSent(it->command);
    }
  }

  // A command sent without waiting: its reply is read later, in order.
  void WriteAwaited(const std::string& command, Awaited::Kind kind) {
    if (pending.empty() && outbox.empty()) DropStrays();
    Write(command);
    pending.push_back({Scrub(command), {}, kind, ReplyDeadline()});
  }

  // Reads the oldest awaited reply. A queued command's is checked (the
  // first that failed is thrown); a prefetched one's is returned.
  Reply ReadOnePending() {
    Flush();
    Awaited awaited = std::move(pending.front());
    pending.pop_front();
    Reply reply = ReadReply(awaited.deadline);
    reply.command = awaited.command;
    if (awaited.kind == Awaited::kChecked && reply.code != awaited.codes[0] &&
        reply.code != awaited.codes[1]) {
      Fail(reply);
    }
    return reply;
  }

  // Reads the queued commands' replies up to the first prefetched one.
  void ReadQueued() {
    while (!pending.empty() && pending.front().kind == Awaited::kChecked) ReadOnePending();
  }

  // Reads every awaited reply; a prefetched one nobody took is dropped.
  void ReadPending() {
    while (!pending.empty()) ReadOnePending();
  }

  // The reply of the prefetched `command`, when it is the oldest awaited
  // one (after the queued ones); else nothing, and it is dropped when read.
  std::optional<Reply> TakePrefetched(Awaited::Kind kind, const std::string& command) {
    ReadQueued();
    if (pending.empty() || pending.front().kind != kind) return std::nullopt;
    if (pending.front().command != Scrub(command)) return std::nullopt;
    return ReadOnePending();
  }

  // A late reply of an earlier command (e.g. after 426) would be taken as
  // the next command's answer: drop it first.
  void DropStrays() {
    Stream& socket = Control();
    int strays = 0;
    while (!unread.empty() || socket.WaitReadable(milliseconds(0))) {
      if (++strays > kMaxStrayReplies) {
        Drop();
        throw FtpError("The server sends replies nobody asked for.");
      }
      ReadReply(ReplyDeadline());
    }
  }

  // Sends a command whose reply the caller reads next.
  void Send(const std::string& command) {
    Control();
    ReadPending();
    DropStrays();
    Write(command);
  }

  Reply Command(const std::string& command) {
    Send(command);
    Reply reply = ReadReply(ReplyDeadline());
    reply.command = command.starts_with("PASS ") ? "PASS ****" : Scrub(command);
    return reply;
  }

  [[noreturn]] void Fail(const Reply& reply) const {
    throw FtpError(Scrub(reply.text), reply.code, reply.command);
  }
  [[noreturn]] void Fail(const std::string& what, const Reply& reply) const {
    throw FtpError(what + Scrub(reply.text), reply.code, reply.command);
  }

  Reply Expect(const std::string& command, std::initializer_list<int> codes) {
    Reply reply = Command(command);
    if (!IsOneOf(reply.code, codes)) Fail(reply);
    return reply;
  }

  bool CanResume() {
    if (can_resume < 0) {
      can_resume = Command("REST 1").code == 350 ? 1 : 0;
      if (can_resume) Command("REST 0");
    }
    return can_resume == 1;
  }

  // The passive command of a data connection: EPSV over IPv6, else PASV.
  const char* PassiveCommand() { return Control().tcp().ipv6() ? "EPSV" : "PASV"; }

  std::unique_ptr<Stream> OpenData() {
    Socket& socket = Control().tcp();
    int port;
    Reply epsv;
    std::optional<Reply> prefetched = TakePrefetched(Awaited::kPassive, PassiveCommand());
    if (prefetched && socket.ipv6()) {
      epsv = *prefetched;
      prefetched.reset();
    } else if (socket.ipv6()) {
      epsv = Command("EPSV");
    }
    if (epsv.code == 229) {
      port = ParseEpsvPort(epsv.text);
      if (port <= 0 || port > 65535) Fail("Invalid EPSV reply: ", epsv);
    } else {
      // IPv4, or a server without EPSV: only the port of PASV is used.
      Reply reply = prefetched ? *prefetched : Command("PASV");
      if (reply.code != 227) Fail(reply);
      port = ParsePasvPort(reply.text);
      if (port <= 0) Fail("Invalid PASV reply: ", reply);
    }
    return socket.ConnectToPeer(port, timeouts.idle);
  }

  // AUTH TLS and the handshake on the control connection, before the login:
  // a server that refuses fails the connection, never falls back to plain.
  void StartTls() {
    Reply reply = Command("AUTH TLS");
    if (reply.code != 234) {
      throw FtpError("TLS is required but the server refused AUTH TLS: " +
                     Scrub(reply.text), reply.code);
    }
    // Nothing may come between the reply and the handshake: bytes sent in
    // clear after it would be read as if they came through TLS.
    if (!unread.empty() || control->WaitReadable(milliseconds(0))) {
      throw FtpError("Unexpected data from the server after AUTH TLS");
    }
    control = SecureWithin(std::move(control), /*is_control=*/true);
    if (dialogue) dialogue->StateChanged("TLS established on the control connection");
  }

  // The handshake on `plain`, which must complete within the reply
  // time-out as a whole, whatever each byte's pace.
  std::unique_ptr<Stream> SecureWithin(std::unique_ptr<Stream> plain, bool is_control) {
    auto guarded = std::make_unique<HandshakeDeadline>(std::move(plain), timeouts.reply);
    HandshakeDeadline& guard = *guarded;
    std::unique_ptr<Stream> secured =
        is_control ? tls->SecureControl(std::move(guarded)) : tls->SecureData(std::move(guarded));
    guard.Disarm();
    return secured;
  }

  // The data connection in TLS when the control connection is; called once
  // the server accepted the transfer, when it expects the handshake.
  std::unique_ptr<Stream> SecureData(std::unique_ptr<Stream> data) {
    if (!tls) return data;
    data = SecureWithin(std::move(data), /*is_control=*/false);
    if (dialogue) dialogue->StateChanged("TLS established on the data connection");
    return data;
  }

  void Begin(int64_t count_max) {
    if (observer) observer->WorkBegin(count_max);
  }
  void Step(int64_t count) {
    if (observer) observer->Work(count);
  }
  void End() {
    if (observer) observer->WorkEnd();
  }

  // The follow-up reply that may come after a 426 or 450.
  void SkipFollowUp() {
    if (control && control->WaitReadable(kFollowUpWait)) {
      try {
        ReadReply(Clock::now() + kFollowUpWait);
      } catch (const FtpError&) {
      }
    }
  }

  // After the data connection closed: the transfer's final reply. A
  // transfer that broke off on our side rethrows its own failure once the
  // server has answered; 426 and 450 fail even with a follow-up reply.
  void Finish(std::exception_ptr failure) {
    Reply reply;
    try {
      reply = ReadReply(ReplyDeadline());
    } catch (...) {
      if (failure) std::rethrow_exception(failure);
      throw;
    }
    if (IsOneOf(reply.code, {426, 450})) SkipFollowUp();
    if (failure) std::rethrow_exception(failure);
    if (!IsOneOf(reply.code, {225, 226, 250})) Fail(reply);
  }

  // After the data connection stalled, trickled, flooded or broke (and was
  // closed): no waiting for a final reply that may never come. A server
  // that answers at once keeps the connection; else it is dropped.
  [[noreturn]] void FinishBroken(std::exception_ptr failure) {
    if (InterruptionSignal() != 0) {
      Drop();  // the run stops: no reply is worth waiting for
      std::rethrow_exception(failure);
    }
    bool answered = false;
    if (control && control->WaitReadable(kFollowUpWait)) {
      try {
        Reply reply = ReadReply(Clock::now() + kFollowUpWait);
        answered = true;
        if (IsOneOf(reply.code, {426, 450})) SkipFollowUp();
      } catch (const FtpError&) {
      }
    }
    if (!answered) Drop();
    std::rethrow_exception(failure);
  }

  char* Buffer() {
    if (buffer.empty()) buffer.resize(kFileBufferSize);
    return buffer.data();
  }
};

namespace {

// Bounds a transfer in time: no byte for the idle time-out, less than
// kMinSpanBytes in any span of Timeouts::transfer_span, or (with `within`)
// not done that long after it began, fails it.
class TransferClock {
 public:
  explicit TransferClock(const FtpClient::Timeouts& t,
                         milliseconds within = FtpClient::kNoDeadline)
      : timeouts_(t),
        tick_(std::clamp(std::min(t.idle, t.transfer_span) / 16, milliseconds(1),
                         kInterruptSlice)),
        last_byte_(Clock::now()),
        span_start_(last_byte_),
        within_(within),
        end_(within == FtpClient::kNoDeadline ? Clock::time_point::max()
                                              : last_byte_ + within) {}

  // How long the next receive may wait: one tick, or less when a limit
  // falls sooner. (The same wait each time keeps the socket call cheap.)
  milliseconds Wait() const {
    const auto until = std::min({last_byte_ + timeouts_.idle,
                                 span_start_ + timeouts_.transfer_span, end_});
    const auto left = std::max(milliseconds(0),
                               std::chrono::ceil<milliseconds>(until - Clock::now()));
    return std::min(left, tick_);
  }

  // `n` bytes moved (0: a wait ended without any). Throws when a limit is
  // passed.
  void Moved(size_t n) {
    const auto now = Clock::now();
    if (now >= end_) {
      throw FtpError("Download not complete within " + Millis(within_));
    }
    if (n > 0) {
      last_byte_ = now;
      span_bytes_ += static_cast<int64_t>(n);
    } else if (now - last_byte_ >= timeouts_.idle) {
      throw FtpError("Data connection timed out: nothing for " +
                     Millis(timeouts_.idle));
    }
    if (now - span_start_ >= timeouts_.transfer_span) {
      if (span_bytes_ < FtpClient::kMinSpanBytes) {
        throw FtpError("Transfer too slow: less than " +
                       std::to_string(FtpClient::kMinSpanBytes) + " bytes in " +
                       Millis(timeouts_.transfer_span));
      }
      span_start_ = now;
      span_bytes_ = 0;
    }
  }

 private:
  FtpClient::Timeouts timeouts_;
  milliseconds tick_;
  Clock::time_point last_byte_;
  Clock::time_point span_start_;
  int64_t span_bytes_ = 0;
  milliseconds within_;
  Clock::time_point end_;
};

}  // namespace

FtpClient::FtpClient(milliseconds idle_timeout)
    : FtpClient(Timeouts{.idle = idle_timeout}) {}

FtpClient::FtpClient(const Timeouts& timeouts)
    : impl_(std::make_unique<Impl>(timeouts)) {}

FtpClient::~FtpClient() = default;

void FtpClient::SetIdleTimeout(milliseconds timeout) {
  impl_->timeouts.idle = timeout;
  if (impl_->control) impl_->control->SetIdleTimeout(timeout);
}

void FtpClient::SetObserver(TransferObserver* observer) {
  impl_->observer = observer;
}

void FtpClient::SetDialogueObserver(FtpDialogueObserver* observer) {
  impl_->dialogue = observer;
}

void FtpClient::SetTls(const TlsOptions& options) { impl_->tls_options = options; }

void FtpClient::Connect(const std::string& host, const std::string& user,
                        const std::string& password,
                        milliseconds connect_timeout) {
  Impl& d = *impl_;
  d.Drop();
  std::string name;
  int port = 0;
  ParseHost(host, &name, &port);
  d.secret = password;
  try {
    // A malformed pinned fingerprint fails before anything is sent.
    if (d.tls_options.enabled()) d.tls = std::make_unique<TlsClient>(d.tls_options, name);
    d.control = Socket::Connect(name, port, connect_timeout);
    d.control->SetIdleTimeout(d.timeouts.idle);
    d.late_reply = "No greeting within " + Millis(connect_timeout) + ".";
    Reply greeting = d.ReadReply(Clock::now() + connect_timeout);
    d.late_reply.clear();
    if (greeting.code != 220) d.Fail(greeting);
    if (d.tls) d.StartTls();
    Reply reply = d.Command("USER " + user);
    if (reply.code == 331) {
      reply = d.Command("PASS " + password);
    }
    if (reply.code != 230) d.Fail(reply);
    if (d.tls) {
      // Every data connection in TLS too.
      d.Expect("PBSZ 0", {200});
      d.Expect("PROT P", {200});
    }
    // Both at once: neither depends on the other's answer, and a far server
    // costs a round trip less. A failure closes the connection anyway.
    d.Write("TYPE I");
    d.Write("SYST");
    const Reply type = d.ReadReply(d.ReplyDeadline());
    const Reply syst = d.ReadReply(d.ReplyDeadline());
    if (type.code != 200) d.Fail(type);
    if (!IsOneOf(syst.code, {200, 215, 500})) d.Fail(syst);
  } catch (...) {
    d.late_reply.clear();
    d.Drop();
    throw;
  }
}

bool FtpClient::Connected() const { return impl_->control != nullptr; }

std::string FtpClient::Pwd() {
  Reply reply = impl_->Expect("PWD", {257});
  size_t open = reply.text.find('"');
  size_t close = open == std::string::npos ? open : reply.text.find('"', open + 1);
  if (close == std::string::npos) {
    impl_->Fail("No directory in reply: ", reply);
  }
  return reply.text.substr(open + 1, close - open - 1);
}

void FtpClient::Cwd(const std::string& dir) {
  impl_->Expect("CWD " + dir, {200, 250});
}

void FtpClient::Mkd(const std::string& dir) { impl_->Expect("MKD " + dir, {257}); }

void FtpClient::Delete(const std::string& name) { impl_->Expect("DELE " + name, {250}); }

void FtpClient::Noop() { impl_->Expect("NOOP", {200}); }

void FtpClient::QueueNoop() {
  Impl& d = *impl_;
  if (d.pending.size() >= kMaxPendingReplies) d.ReadOnePending();
  d.Queue("NOOP", {200, 200});
  if (d.outbox_lines >= kNoopBatch) d.Flush();
}

void FtpClient::QueueCwd(const std::string& dir) {
  Impl& d = *impl_;
  d.WriteAwaited("CWD " + dir, Awaited::kChecked);
  d.pending.back().codes = {200, 250};
}

void FtpClient::ReadPendingReplies() {
  Impl& d = *impl_;
  if (d.control) d.ReadQueued();
}

void FtpClient::PrefetchSize(const std::string& name, bool then_passive) {
  Impl& d = *impl_;
  const std::string size_command = "SIZE " + name;
  const size_t newest = then_passive ? 2 : 1;
  if (d.pending.size() >= newest) {
    const Awaited& size = d.pending[d.pending.size() - newest];
    if (size.kind == Awaited::kSize && size.command == d.Scrub(size_command) &&
        (!then_passive || d.pending.back().kind == Awaited::kPassive)) {
      return;
    }
  }
  // Only the queued replies may come before: anything prefetched earlier
  // and not taken is read and dropped.
  while (!d.pending.empty() && d.pending.back().kind != Awaited::kChecked) {
    d.ReadPending();
  }
  d.WriteAwaited(size_command, Awaited::kSize);
  if (then_passive) d.WriteAwaited(d.PassiveCommand(), Awaited::kPassive);
}

int64_t FtpClient::Size(const std::string& name) {
  Impl& d = *impl_;
  std::optional<Reply> reply = d.TakePrefetched(Awaited::kSize, "SIZE " + name);
  if (!reply) reply = d.Command("SIZE " + name);
  return reply->code == 213 ? ParseSize(reply->text) : -1;
}

std::vector<int64_t> FtpClient::Sizes(const std::vector<std::string>& names) {
  Impl& d = *impl_;
  std::vector<int64_t> sizes;
  sizes.reserve(names.size());
  std::deque<Clock::time_point> deadlines;  // of the replies not read yet
  size_t sent = 0;
  try {
    if (!names.empty()) {
      d.Send("SIZE " + names[sent++]);  // after every earlier reply, as any command
      deadlines.push_back(d.ReplyDeadline());
    }
    while (sizes.size() < names.size()) {
      // Refilled half a window at a time: one send for many commands.
      if (deadlines.size() <= kMaxPendingReplies / 2 && sent < names.size()) {
        std::vector<std::string> batch;
        while (sent < names.size() && deadlines.size() + batch.size() < kMaxPendingReplies) {
          batch.push_back("SIZE " + names[sent++]);
        }
        d.Write(batch);
        deadlines.insert(deadlines.end(), batch.size(), d.ReplyDeadline());
      }
      const Reply reply = d.ReadReply(deadlines.front());
      deadlines.pop_front();
      sizes.push_back(reply.code == 213 ? ParseSize(reply.text) : -1);
    }
  } catch (...) {
    if (!deadlines.empty()) d.Drop();
    throw;
  }
  return sizes;
}

void FtpClient::Download(const std::string& remote, const std::string& local,
                         bool overwrite, bool resume, int64_t announced_size,
                         milliseconds within) {
  Impl& d = *impl_;
  d.Control();
  if (resume) resume = d.CanResume();
  std::error_code ec;
  const bool exists = fs::exists(text::ToPath(local), ec);
  int64_t offset = 0;
  const char* mode = "wb";
  if (exists) {
    if (resume) {
      mode = "ab";
      offset = static_cast<int64_t>(fs::file_size(text::ToPath(local), ec));
      if (ec) throw IoError("Cannot read " + local + ": " + text::ErrorMessage(ec));
    } else if (!overwrite) {
      throw IoError("Destination file already exists.");
    }
  }
  // Created or emptied before RETR: a failed transfer leaves what it got.
  LocalFile file(local, mode);
  Receive(remote, file, offset, announced_size, within);
}

void FtpClient::Download(const std::string& remote, std::FILE* local,
                         const std::string& local_name, bool resume,
                         int64_t announced_size, milliseconds within) {
  Impl& d = *impl_;
  d.Control();
  if (resume) resume = d.CanResume();
  int64_t offset = 0;
  if (resume) {
    offset = os::StreamLength(local, local_name);
  } else {
    os::EmptyStream(local, local_name);
  }
  LocalFile file(local, local_name);
  Receive(remote, file, offset, announced_size, within);
}

void FtpClient::Receive(const std::string& remote, LocalFile& file, int64_t offset,
                        int64_t announced_size, milliseconds within) {
  Impl& d = *impl_;
  std::unique_ptr<Stream> data = d.OpenData();
  if (offset > 0) d.Expect("REST " + std::to_string(offset), {350});
  Reply reply = d.Command("RETR " + remote);
  if (!IsOneOf(reply.code, {125, 150, 154})) d.Fail(reply);

  d.Begin(0);
  std::exception_ptr failure;
  bool data_broke = false;  // the data connection failed, not our side
  char* buffer = d.Buffer();
  size_t filled = 0;
  bool writing = false;  // a failed write is not tried again
  TransferClock clock(d.timeouts, within);
  try {
    data = d.SecureData(std::move(data));
    int64_t count = 0;
    while (true) {
      std::optional<size_t> got;
      try {
        got = data->ReceiveWithin(buffer + filled,
                                  std::min(kDownloadBlockSize, kFileBufferSize - filled),
                                  clock.Wait());
        clock.Moved(got.value_or(0));
        ThrowIfInterrupted();
      } catch (const FtpError&) {
        data_broke = true;
        throw;
      } catch (const Interrupted&) {
        // No waiting for a final reply: the run is about to stop.
        data_broke = true;
        throw;
      }
      if (!got) continue;
      size_t n = *got;
      if (n == 0) break;
      if (announced_size >= 0 && offset + count + static_cast<int64_t>(n) > announced_size) {
        // Keep no byte past the announced end, and stop taking more.
        n = static_cast<size_t>(std::max<int64_t>(0, announced_size - offset - count));
        filled += n;
        data_broke = true;
        throw FtpError("The server sent more than the " +
                       std::to_string(announced_size) + " bytes it announced.");
      }
      filled += n;
      // Progress still moves in steps of one upload block at most, as the
      // gauge has always seen it, however much one receive brought.
      for (int64_t step = count + static_cast<int64_t>(kBlockSize);
           step < count + static_cast<int64_t>(n); step += static_cast<int64_t>(kBlockSize)) {
        d.Step(step);
      }
      count += static_cast<int64_t>(n);
      if (filled == kFileBufferSize) {
        writing = true;
        file.Write(buffer, filled);
        writing = false;
        filled = 0;
      }
      d.Step(count);
    }
    writing = true;
    file.Write(buffer, filled);
    file.Close();
  } catch (...) {
    failure = std::current_exception();
    // Keep what arrived, so that a resumed download need not fetch it again.
    if (!writing) {
      try {
        file.Write(buffer, filled);
      } catch (const IoError&) {
      }
    }
  }
  data.reset();
  d.End();
  if (data_broke) d.FinishBroken(failure);
  d.Finish(failure);
}

void FtpClient::Upload(const std::string& local, const std::string& remote) {
  Impl& d = *impl_;
  d.Control();
  LocalFile file(local, "rb");
  // The open file's length: a deep path or an odd name (Windows) is read
  // through its long form, which the C library's stat cannot take.
  const int64_t length = os::StreamLength(file.get(), local);

  std::unique_ptr<Stream> data = d.OpenData();
  Reply reply = d.Command("STOR " + remote);
  if (!IsOneOf(reply.code, {125, 150})) d.Fail(reply);

  d.Begin(length);
  std::exception_ptr failure;
  bool data_broke = false;
  TransferClock clock(d.timeouts);
  try {
    data = d.SecureData(std::move(data));
    int64_t count = 0;
    while (true) {
      size_t n = 0;
      try {
        // The socket's send time-out bounds each block; the clock then
        // checks the span, so a block may end up to the idle time-out late.
        n = data->SendFile(file.get(), kBlockSize);
        if (n > 0) clock.Moved(n);
        ThrowIfInterrupted();
      } catch (const FtpError&) {
        data_broke = true;
        throw;
      } catch (const Interrupted&) {
        data_broke = true;
        throw;
      }
      if (n == 0) break;
      count += static_cast<int64_t>(n);
      d.Step(count);
      if (n < kBlockSize) break;
    }
  } catch (...) {
    // Closed as usual all the same: a reset can reach a server before it
    // took the data connection, and some then wait for one for ever.
    failure = std::current_exception();
  }
  if (data) data->ShutdownSend();
  data.reset();
  d.End();
  if (data_broke) d.FinishBroken(failure);
  d.Finish(failure);
}

void FtpClient::Disconnect() {
  impl_->Drop();
  impl_->secret.clear();
}

}  // namespace tide
