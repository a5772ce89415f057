// Servers that stall, trickle or flood, against the scripted server (no real
// server does these on demand). Each case runs in its own child process, all
// at once, so that its peak memory is its own and a hang cannot hold the
// suite: every case must end with its failure, well within the 75 s guard,
// under 64 MiB, and a download never leaves more than SIZE announced.
//
// The client's limits are shortened to about a second here. With
// TIDE_STALL_REAL_LIMITS=1 the same cases run with the real 60 s limits
// (about a minute in all) and the table shows the real times:
//   TIDE_STALL_REAL_LIMITS=1 build/tests/ftp_client_test --gtest_filter='FtpStall*'
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/net/ftp_client.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_ftp_server.h"

namespace tide {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::ScriptedFtpServer;
using test::ScriptedSession;

constexpr auto kHangGuard = std::chrono::seconds(75);
constexpr long kMaxPeakKiB = 64 * 1024;
constexpr int64_t kAnnounced = 100;  // SIZE's answer in the download cases

struct Limits {
  FtpClient::Timeouts client;
  milliseconds trickle_every;  // below idle: only the reply or span limit ends it
  milliseconds connect;        // the connect and the greeting
  milliseconds whole;          // a whole download given a deadline
};

Limits ChosenLimits() {
  const char* real = std::getenv("TIDE_STALL_REAL_LIMITS");
  if (real && std::string(real) == "1") {
    return {FtpClient::Timeouts{}, milliseconds(30000), FtpClient::kConnectTimeout,
            milliseconds(60000)};
  }
  return {FtpClient::Timeouts{.idle = milliseconds(1000),
                              .reply = milliseconds(1500),
                              .transfer_span = milliseconds(1000)},
          milliseconds(300), milliseconds(500), milliseconds(2500)};
}

void Pause(milliseconds ms) { std::this_thread::sleep_for(ms); }

// Sends `step()` until the client is gone (a send fails).
void Flood(const std::function<void()>& step) {
  try {
    while (true) step();
  } catch (const std::exception&) {
  }
}

// The server's side of a download of "f" after SIZE answered kAnnounced:
// PASV, RETR accepted, the data connection taken; then `data` plays.
ScriptedFtpServer::Script Download(std::function<void(ScriptedSession&)> data) {
  return [data](ScriptedSession& s) {
    s.Login();
    s.Expect("SIZE f", "213 " + std::to_string(kAnnounced));
    s.Passive();
    s.Expect("RETR f", "150 Opening data connection.");
    s.AcceptData();
    data(s);
    s.WaitForClose(std::chrono::minutes(5));
  };
}

// The call a case breaks: NOOP; SIZE and Download; Download without SIZE
// and with a deadline for the whole; or the connect itself.
enum class Call { kNoop, kDownload, kWholeDownload, kConnect };

struct Case {
  const char* name;
  Call call;
  const char* error;  // part of the failure's message; "a|b": either
  std::function<ScriptedFtpServer::Script(const Limits&)> script;
};

std::vector<Case> Cases() {
  return {
      {"endless multi-line reply", Call::kNoop, "Reply longer than",
       [](const Limits&) {
         return [](ScriptedSession& s) {
           s.Login();
           s.Expect("NOOP", "200-flood");
           const std::string lines = [] {
             std::string l;
             for (int i = 0; i < 64; ++i) l += " " + std::string(1000, 'x') + "\r\n";
             return l;
           }();
           Flood([&] { s.SendRaw(lines); });
         };
       }},
      {"endless reply line", Call::kNoop, "Reply line longer than",
       [](const Limits&) {
         return [](ScriptedSession& s) {
           s.Login();
           s.Expect("NOOP", "");
           s.SendRaw("200 ");
           const std::string chunk(65536, 'x');
           Flood([&] { s.SendRaw(chunk); });
         };
       }},
      {"endless replies nobody asked for", Call::kNoop, "nobody asked for",
       [](const Limits&) {
         return [](ScriptedSession& s) {
           s.Reply("220 hello");
           s.Expect("USER ", "331 password please");
           s.Expect("PASS ", "230 logged in");
           s.Expect("TYPE I", "200 binary");
           s.Expect("SYST", "");
           std::string replies = "215 UNIX Type: L8\r\n";
           for (int i = 0; i < 4096; ++i) replies += "200 ok\r\n";
           Flood([&] { s.SendRaw(replies); });
         };
       }},
      // Idle and reply limits may be equal: either can end it.
      {"no reply", Call::kNoop, "timed out|No complete reply",
       [](const Limits&) {
         return [](ScriptedSession& s) {
           s.Login();
           s.Expect("NOOP", "");
           s.WaitForClose(std::chrono::minutes(5));
         };
       }},
      {"reply trickles a byte at a time", Call::kNoop, "No complete reply",
       [](const Limits& limits) {
         return [limits](ScriptedSession& s) {
           s.Login();
           s.Expect("NOOP", "");
           Flood([&] {
             s.SendRaw("2");
             Pause(limits.trickle_every);
           });
         };
       }},
      // The span began a moment before the few bytes came: when they come
      // late (a loaded machine), the span limit falls first.
      {"data stalls, no final reply", Call::kDownload, "Data connection timed out|Transfer too slow",
       [](const Limits&) {
         return Download([](ScriptedSession& s) { s.SendData(std::string(50, 'd')); });
       }},
      {"data trickles a byte at a time", Call::kDownload, "Transfer too slow",
       [](const Limits& limits) {
         return Download([limits](ScriptedSession& s) {
           Flood([&] {
             s.SendData("d");
             Pause(limits.trickle_every);
           });
         });
       }},
      {"data floods past SIZE", Call::kDownload, "more than the 100 bytes",
       [](const Limits&) {
         return Download([](ScriptedSession& s) {
           const std::string chunk(65536, 'd');
           Flood([&] { s.SendData(chunk); });
         });
       }},
      {"data complete, final reply never comes", Call::kDownload, "timed out|No complete reply",
       [](const Limits&) {
         return Download([](ScriptedSession& s) {
           s.SendData(std::string(kAnnounced, 'd'));
           s.CloseData();
         });
       }},
      {"data complete, final reply trickles", Call::kDownload, "No complete reply",
       [](const Limits& limits) {
         return Download([limits](ScriptedSession& s) {
           s.SendData(std::string(kAnnounced, 'd'));
           s.CloseData();
           Flood([&] {
             s.SendRaw("2");
             Pause(limits.trickle_every);
           });
         });
       }},
      // Just more than the span asks, for ever, and no SIZE: only the
      // deadline of the whole download ends it.
      {"data trickles enough for the span, no SIZE", Call::kWholeDownload,
       "Download not complete within",
       [](const Limits& limits) {
         return [limits](ScriptedSession& s) {
           s.Login();
           s.Passive();
           s.Expect("RETR f", "150 Opening data connection.");
           s.AcceptData();
           const std::string chunk(FtpClient::kMinSpanBytes + 76, 'd');
           Flood([&] {
             s.SendData(chunk);
             Pause(limits.client.transfer_span * 3 / 4);
           });
         };
       }},
      {"accepts and never greets", Call::kConnect, "No greeting within",
       [](const Limits&) {
         return [](ScriptedSession& s) { s.WaitForClose(std::chrono::minutes(5)); };
       }},
  };
}

// What a child reports through its pipe.
struct Outcome {
  std::string message;  // the failure's message; "" when the call succeeded
  double seconds = 0;   // from the faulty call to its end
  int64_t local_size = -1;
};

// Runs in the child: log in, then the call the case breaks.
Outcome RunCase(const Case& c, const Limits& limits, const std::string& local) {
  // Never destroyed: the child ends with _exit, and joining a script that
  // sleeps in its trickle would only lengthen the child's life.
  auto* server = new ScriptedFtpServer(c.script(limits));
  FtpClient client(limits.client);
  Outcome outcome;
  Clock::time_point start = Clock::now();
  try {
    client.Connect(server->host(), "user", "Secret-Pa55", limits.connect);
    start = Clock::now();
    if (c.call == Call::kDownload) {
      const int64_t size = client.Size("f");
      client.Download("f", local, /*overwrite=*/true, /*resume=*/false, size);
    } else if (c.call == Call::kWholeDownload) {
      client.Download("f", local, /*overwrite=*/true, /*resume=*/false, -1, limits.whole);
    } else if (c.call == Call::kNoop) {
      client.Noop();
    }
  } catch (const std::exception& e) {
    outcome.message = e.what();
    if (outcome.message.empty()) outcome.message = "(no message)";
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  if (std::filesystem::exists(local, ec)) {
    outcome.local_size = static_cast<int64_t>(std::filesystem::file_size(local, ec));
  }
  return outcome;
}

bool HoldsOneOf(const std::string& message, const std::string& alternatives) {
  size_t start = 0;
  while (true) {
    const size_t bar = alternatives.find('|', start);
    if (message.find(alternatives.substr(start, bar - start)) != std::string::npos) {
      return true;
    }
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

// The resident size of a running process, 0 when unknown.
long ResidentKiB(pid_t pid) {
  long pages = 0, resident = 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Child {
  pid_t pid = -1;
  int pipe = -1;
  Clock::time_point started;
  bool done = false;
  double lifetime = 0;
  long peak_kib = 0;
  std::string report;
};

TEST(FtpStallTest, StalledTricklingOrFloodingServersFailInTime) {
  const Limits limits = ChosenLimits();
  const std::vector<Case> cases = Cases();
  test::ScopedTempDir local;
  std::vector<Child> children(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      const Outcome o = RunCase(cases[i], limits, local.File("f" + std::to_string(i)));
      const std::string report = std::to_string(o.seconds) + "\n" +
                                 std::to_string(o.local_size) + "\n" + o.message;
      (void)!write(fds[1], report.data(), report.size());
      _exit(0);  // at once: the script may still sleep in its trickle
    }
    close(fds[1]);
    children[i].pid = pid;
    children[i].pipe = fds[0];
    children[i].started = Clock::now();
  }

  // Reap them as they end; kill what is still there at the guard, or what
  // grows far past the bound (a flood must not eat the machine's memory).
  const auto guard = Clock::now() + kHangGuard;
  size_t left = children.size();
  while (left > 0 && Clock::now() < guard) {
    for (Child& child : children) {
      if (child.done) continue;
      if (ResidentKiB(child.pid) > 4 * kMaxPeakKiB) kill(child.pid, SIGKILL);
      int status = 0;
      rusage usage{};
      if (wait4(child.pid, &status, WNOHANG, &usage) == child.pid) {
        child.done = true;
        child.lifetime =
            std::chrono::duration<double>(Clock::now() - child.started).count();
        child.peak_kib = usage.ru_maxrss;
        char buffer[4096];
        ssize_t n;
        while ((n = read(child.pipe, buffer, sizeof(buffer))) > 0) {
          child.report.append(buffer, static_cast<size_t>(n));
        }
        --left;
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }

  std::printf("%-40s %9s %9s %9s  %s\n", "case", "call s", "child s", "peak MiB",
              "failure");
  for (size_t i = 0; i < cases.size(); ++i) {
    Child& child = children[i];
    SCOPED_TRACE(cases[i].name);
    if (!child.done) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
      close(child.pipe);
      ADD_FAILURE() << "still running after " << kHangGuard.count() << " s";
      continue;
    }
    close(child.pipe);
    // "seconds\nlocal size\nmessage"
    const size_t a = child.report.find('\n');
    const size_t b = a == std::string::npos ? a : child.report.find('\n', a + 1);
    ASSERT_NE(b, std::string::npos) << "the child reported nothing (killed at "
                                     << child.peak_kib / 1024 << " MiB?)";
    const double seconds = std::stod(child.report.substr(0, a));
    const int64_t local_size = std::stoll(child.report.substr(a + 1, b - a - 1));
    const std::string message = child.report.substr(b + 1);
    std::printf("%-40s %9.2f %9.2f %9.1f  %s\n", cases[i].name, seconds,
                child.lifetime, child.peak_kib / 1024.0, message.c_str());

    EXPECT_TRUE(HoldsOneOf(message, cases[i].error)) << message;
    EXPECT_LT(child.peak_kib, kMaxPeakKiB);
    if (cases[i].call == Call::kDownload) {
      EXPECT_LE(local_size, kAnnounced);
      EXPECT_GE(local_size, 0);
    }
    if (cases[i].call == Call::kWholeDownload) {
      EXPECT_GT(local_size, FtpClient::kMinSpanBytes);
    }
  }
}

}  // namespace
}  // namespace tide
