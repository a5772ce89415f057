#include "updater/transfer_helpers.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/base/interruption.h"

namespace tide::updater {

namespace {

// What a helper's file showed the view, kept for the pass to replay in
// order. Gauge values and progress under way are left out: only the pass's
// own transfer moves the gauge.
struct Event {
  enum Kind { kLog, kFile, kEnded };
  Kind kind = kLog;
  std::string text;
  int64_t count = 0;
  int64_t size = 0;
};

class KeptView final : public RunView {
 public:
  void Log(const std::string& line) override { events.push_back({Event::kLog, line}); }
  void SetGauge(int) override {}
  void TransferFile(const std::string& name) override {
    events.push_back({Event::kFile, name});
  }
  void TransferProgress(int64_t count, int64_t size, bool ended) override {
    if (ended) events.push_back({Event::kEnded, "", count, size});
  }

  std::vector<Event> events;
};

void Replay(const std::vector<Event>& events, RunView& view) {
  for (const Event& event : events) {
    switch (event.kind) {
      case Event::kLog: view.Log(event.text); break;
      case Event::kFile: view.TransferFile(event.text); break;
      case Event::kEnded: view.TransferProgress(event.count, event.size, true); break;
    }
  }
}

// Breaks off what a helper does once the pass stopped; never seen outside.
Interrupted Stopped() { return Interrupted(0); }

}  // namespace

struct TransferHelpers::Shared {
  enum class State { kOpen, kTaken, kDone, kReturned };
  struct Result {
    State state = State::kOpen;
    Brought brought;
    std::exception_ptr error;
    std::vector<Event> events;
    int64_t bytes = 0;
  };

  Shared(const std::vector<TransferJob>& j, PartFileInstaller& i)
      : jobs(j), installer(i), results(j.size()) {}

  // The next job for a helper: the first open one not kept for the pass's
  // own connection, which takes every `stride`-th job itself, so that it
  // carries its share; nothing when none is left.
  std::optional<size_t> Claim() {
    for (; next < jobs.size(); ++next) {
      if (next % stride == 0 || results[next].state != State::kOpen) continue;
      results[next].state = State::kTaken;
      return next++;
    }
    return std::nullopt;
  }

  const std::vector<TransferJob>& jobs;
  size_t stride = 1;  // connections in all
  PartFileInstaller& installer;
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;                  // where Claim looks first
  size_t turn = jobs.size();        // the job the pass waits for
  bool stop = false;
  std::vector<Result> results;
  std::vector<std::string> connect_failures;
};

// One helper connection and its thread. It is the installer its source
// hands verified files to (it waits for the pass's turn), and the observer
// of its connection's transfers (it counts their bytes).
class TransferHelpers::Helper final : public TransferObserver, public PartFileInstaller {
 public:
  Helper(Shared& shared, const HelperLogin& login, const SourceMaker& make_source)
      : shared_(shared), login_(login) {
    client_.SetObserver(this);
    client_.SetTls(login.tls);
    source_ = make_source(client_, view_, transfer_size_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Helper() override { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void WorkBegin(int64_t) override { moved_ = 0; }
  void Work(int64_t count) override {
    moved_ = count;
    std::lock_guard<std::mutex> lock(shared_.mutex);
    if (shared_.stop) throw Stopped();
  }
  void WorkEnd() override {
    bytes_ += moved_;
    view_.TransferProgress(moved_, transfer_size_, true);
    moved_ = 0;
  }

  void Install(const ChangedFile& file, const os::InsideFolder& folder,
               std::FILE* verified) override {
    {
      std::unique_lock<std::mutex> lock(shared_.mutex);
      shared_.changed.wait(lock, [&] { return shared_.stop || shared_.turn == index_; });
      if (shared_.stop) throw Stopped();
    }
    // The turn stays this job's until the pass has collected it, and the
    // pass waits meanwhile: no one else installs.
    shared_.installer.Install(file, folder, verified);
  }

 private:
  void Run();
  bool Connect();
  void Fetch(size_t index);

  Shared& shared_;
  const HelperLogin& login_;
  FtpClient client_;
  KeptView view_;
  int64_t transfer_size_ = 0;
  std::unique_ptr<FileSource> source_;
  std::string directory_;  // the remote directory the connection stands in
  size_t index_ = 0;       // the job in hand
  int64_t moved_ = 0;
  int64_t bytes_ = 0;
  std::thread thread_;
};

void TransferHelpers::Helper::Run() {
  if (!Connect()) return;
  for (;;) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      const std::optional<size_t> claimed = shared_.stop ? std::nullopt : shared_.Claim();
      if (!claimed) return;
      index = *claimed;
    }
    // A connection lost on the last file is made again once; a helper that
    // cannot hands the file back to the pass and stops.
    if (!client_.Connected() && !Connect()) {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      shared_.results[index].state = Shared::State::kReturned;
      shared_.changed.notify_all();
      return;
    }
    Fetch(index);
  }
}

bool TransferHelpers::Helper::Connect() {
  try {
    client_.Connect(login_.server, login_.user, login_.password, FtpClient::kConnectTimeout);
    directory_.clear();
    return true;
  } catch (const Interrupted&) {
    return false;
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.connect_failures.push_back(e.what());
    return false;
  }
}

// The job's file, as the pass brings one: CWD when its directory is not the
// last one, the source's first commands, the replies, the tries.
void TransferHelpers::Helper::Fetch(size_t index) {
  index_ = index;
  view_.events.clear();
  bytes_ = 0;
  Brought brought;
  std::exception_ptr error;
  try {
    const TransferJob& job = shared_.jobs[index];
    if (job.remote_directory != directory_) {
      client_.QueueCwd(job.remote_directory);
      directory_ = job.remote_directory;
    }
    source_->Prepare(job.file);
    client_.ReadPendingReplies();
    brought = source_->Bring(job.file, *this);
  } catch (...) {
    error = std::current_exception();
  }
  if (!client_.Connected()) directory_.clear();
  std::lock_guard<std::mutex> lock(shared_.mutex);
  Shared::Result& result = shared_.results[index];
  result.state = Shared::State::kDone;
  result.brought = brought;
  result.error = error;
  result.events = std::move(view_.events);
  result.bytes = bytes_;
  shared_.changed.notify_all();
}

TransferHelpers::TransferHelpers(int helpers, const HelperLogin& login,
                                 const std::vector<TransferJob>& jobs,
                                 const SourceMaker& make_source, PartFileInstaller& installer)
    : shared_(std::make_unique<Shared>(jobs, installer)) {
  shared_->stride = static_cast<size_t>(helpers) + 1;
  for (int h = 0; h < helpers; ++h) {
    helpers_.push_back(std::make_unique<Helper>(*shared_, login, make_source));
  }
}

TransferHelpers::~TransferHelpers() { Finish(); }

void TransferHelpers::Finish() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  for (const std::unique_ptr<Helper>& helper : helpers_) helper->Join();
}

std::optional<Brought> TransferHelpers::Collect(
    size_t index, RunView& view, const std::function<void(int64_t)>& add_bytes) {
  Shared& s = *shared_;
  std::unique_lock<std::mutex> lock(s.mutex);
  Shared::Result& result = s.results[index];
  if (result.state == Shared::State::kOpen) {
    result.state = Shared::State::kReturned;  // no helper takes it now
    return std::nullopt;
  }
  s.turn = index;
  s.changed.notify_all();
  while (result.state == Shared::State::kTaken) {
    s.changed.wait_for(lock, std::chrono::milliseconds(100));
    if (InterruptionSignal() != 0) {
      lock.unlock();
      ThrowIfInterrupted();
    }
  }
  if (result.state == Shared::State::kReturned) return std::nullopt;
  const Shared::Result done = std::move(result);
  lock.unlock();
  Replay(done.events, view);
  if (add_bytes) add_bytes(done.bytes);
  if (done.error) std::rethrow_exception(done.error);
  return done.brought;
}

std::vector<std::string> TransferHelpers::TakeConnectFailures() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return std::exchange(shared_->connect_failures, {});
}

}  // namespace tide::updater
