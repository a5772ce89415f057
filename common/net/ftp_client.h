// A blocking FTP client (RFC 959 with SIZE, REST and EPSV): passive mode and
// binary type always. One connection at a time; use it from one thread.
// Every failure throws FtpError (server reply text, socket error or time-out)
// or IoError (local file); no message ever holds the password, which is
// masked in every reply text of the connection that becomes a message.
//
// A refused command keeps the connection. A socket failure, a time-out, a
// reply line over 16384 bytes, a whole reply over 1 MiB or a reply that is
// not FTP closes it, since the replies can no longer be matched to commands.
// A server that stalls or trickles cannot hold a call for ever: see
// Timeouts. Data connections go to the control connection's peer at the port
// the server names (PASV over IPv4, EPSV over IPv6); the address in a PASV
// reply is never used. Arguments holding CR, LF or NUL are refused before
// anything is sent.
//
// An interruption request (common/base/interruption.h) is seen within a
// tenth of a second by every wait for a reply or for data, and before any
// command is sent: the call closes the connection and throws Interrupted.
// (A blocked send waits for the idle time-out at most.)
#ifndef TIDE_COMMON_NET_FTP_CLIENT_H_
#define TIDE_COMMON_NET_FTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/base/progress.h"

namespace tide {

struct TlsOptions;

// Sees the control connection's dialogue, for a front end that shows it
// (tide -v). Called on the client's thread, in the order things happen.
class FtpDialogueObserver {
 public:
  virtual ~FtpDialogueObserver() = default;
  // A command line as sent; the argument of PASS is shown as "****".
  virtual void CommandSent(const std::string& line) = 0;
  // A reply line as read (every line of a multi-line reply); the password
  // never shows in it.
  virtual void ReplyRead(const std::string& line) = 0;
  // What the dialogue does not show: the connection's TLS state.
  virtual void StateChanged(const std::string& what) = 0;
};

class FtpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{60000};
  static constexpr std::chrono::milliseconds kConnectTimeout{3000};
  // A whole reply (every line of a multi-line one) may not be longer.
  static constexpr size_t kMaxReplyBytes = 1 << 20;
  // A transfer must move at least this much in each Timeouts::transfer_span.
  static constexpr int64_t kMinSpanBytes = 1024;
  // NOOPs sent by QueueNoop whose replies are not read yet, at most.
  static constexpr size_t kMaxPendingReplies = 256;
  // Queued NOOPs go out together, this many at most in one send (and all
  // that wait with the next command sent).
  static constexpr size_t kNoopBatch = 64;

  // The limits on a server that stalls or trickles. Tests shorten them.
  struct Timeouts {
    // No byte for this long fails a reply wait or a data transfer.
    std::chrono::milliseconds idle{kDefaultIdleTimeout};
    // A reply must be complete within this of its command (of the end of
    // the data connection, for a transfer's final reply).
    std::chrono::milliseconds reply{60000};
    // A transfer that moves less than kMinSpanBytes in a span this long
    // fails like an idle one.
    std::chrono::milliseconds transfer_span{60000};
  };

  explicit FtpClient(std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
  explicit FtpClient(const Timeouts& timeouts);
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Sets Timeouts::idle.
  void SetIdleTimeout(std::chrono::milliseconds timeout);
  // Receives the data-transfer events; null for none. Not owned.
  void SetObserver(TransferObserver* observer);
  // Receives the control connection's dialogue; null for none. Not owned.
  void SetDialogueObserver(FtpDialogueObserver* observer);
  // TLS for the connections that follow (tls.h); off by default. With TLS
  // enabled, Connect sends AUTH TLS after the greeting and fails, before the
  // user name or password is sent, when the server refuses it or its
  // certificate is not trusted; it logs in inside TLS and sends PBSZ 0 and
  // PROT P, and every data connection is secured too (after the server
  // accepted the transfer), resuming the control connection's TLS session.
  void SetTls(const TlsOptions& options);

  // Connects to `host` ("name", "name:port", "[v6]:port"; port 21 by
  // default) within `connect_timeout`, logs in, sends TYPE I and SYST. The
  // greeting belongs to connecting: it must come within `connect_timeout`
  // too, so a server that accepts and never greets costs no more than one
  // that refuses. On failure the connection is closed before the error is
  // thrown.
  void Connect(const std::string& host, const std::string& user,
               const std::string& password,
               std::chrono::milliseconds connect_timeout = kConnectTimeout);
  bool Connected() const;

  // The current directory: the text between the first two double quotes.
  std::string Pwd();
  void Cwd(const std::string& dir);
  void Mkd(const std::string& dir);
  // DELE: removes a remote file. Throws FtpError when the server refuses.
  void Delete(const std::string& name);
  void Noop();
  // Queues NOOP without waiting for its reply, so that a far server costs no
  // round trip per call; queued NOOPs go out with the next command sent (or
  // kNoopBatch at a time), in the order they were queued. The replies are
  // read in order, and the first that is not 200 thrown, by the next call
  // that needs its own reply, by ReadPendingReplies, or here once
  // kMaxPendingReplies are outstanding.
  void QueueNoop();
  // CWD sent at once, its reply read like a queued NOOP's (200 or 250), so
  // that the commands after it need not wait for it.
  void QueueCwd(const std::string& dir);
  // Reads the replies of every queued NOOP and CWD; throws as Noop or Cwd
  // would for the first that failed (the rest stay queued). A prefetched
  // reply stays unread.
  void ReadPendingReplies();
  // Sends SIZE `name` and, with `then_passive`, the passive command of the
  // next data connection (PASV; EPSV over IPv6) at once, without waiting:
  // the next Size(name) reads SIZE's reply, and the next transfer's data
  // connection takes the passive reply. Any other command reads and drops
  // whatever of them was not taken first. A far server then costs one round
  // trip for SIZE and PASV together.
  // Nothing when the newest awaited commands are that SIZE already (and its
  // passive command, when asked for).
  void PrefetchSize(const std::string& name, bool then_passive);
  // The file's size, or -1 when the server gives no size (no error).
  int64_t Size(const std::string& name);
  // Size of each of `names`, in order. The commands go out ahead of their
  // replies (at most kMaxPendingReplies unanswered), so that a list of many
  // names costs no round trip each. A failure that leaves replies unread
  // closes the connection.
  std::vector<int64_t> Sizes(const std::vector<std::string>& names);

  // RETR `remote` into `local`. With `resume` (and a server that can restart,
  // asked once per connection) an existing local file is appended to from
  // its length; else with `overwrite` it is emptied; else an existing file
  // fails with IoError "Destination file already exists.". The local file is
  // created or emptied before RETR, so a failed transfer leaves the bytes
  // that arrived. The transfer fails unless the final reply is 225, 226 or
  // 250 (a 426 or 450 fails it). Events: WorkBegin(0) once the server
  // accepted RETR, Work(bytes so far) per block of at most 32768 bytes,
  // WorkEnd once the data connection is done, also when it broke off; no
  // event when the command is refused. An exception from the observer breaks
  // the transfer off and is rethrown.
  // With `announced_size` of 0 or more (SIZE's answer) the local file never
  // grows past it: a byte more fails the transfer at once. A data
  // connection that stalls, trickles or floods is closed and the transfer
  // fails at once; the connection is kept only if the server answers within
  // a moment.
  // With `within` the data must all have come that long after RETR was
  // accepted (the final reply then has the reply time-out as ever): a
  // server that trickles just enough for the span limit cannot hold the
  // call for days.
  static constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();
  void Download(const std::string& remote, const std::string& local,
                bool overwrite, bool resume, int64_t announced_size = -1,
                std::chrono::milliseconds within = kNoDeadline);
  // The same into `local`, a file the caller opened for writing (appending
  // when `resume`) and closes; `local_name` names it in messages. With
  // `resume` and a server that can resume, the transfer goes on at the
  // file's end; otherwise the file is emptied first.
  void Download(const std::string& remote, std::FILE* local,
                const std::string& local_name, bool resume,
                int64_t announced_size = -1, std::chrono::milliseconds within = kNoDeadline);
  // STOR `local` as `remote`, replacing any remote file of that path. The
  // local file is opened for reading only. Events as for Download, with
  // WorkBegin(the local file's length). A transfer that breaks off on our
  // side fails even when the server, seeing the data connection close,
  // answers 226: the remote file then holds only the part that was sent.
  void Upload(const std::string& local, const std::string& remote);

  // Closes the control connection without QUIT; nothing when not connected.
  void Disconnect();

 private:
  struct Impl;
  class LocalFile;
  // RETR `remote` into `file` from `offset` (REST when above 0).
  void Receive(const std::string& remote, LocalFile& file, int64_t offset,
               int64_t announced_size, std::chrono::milliseconds within);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tide

#endif  // TIDE_COMMON_NET_FTP_CLIENT_H_
