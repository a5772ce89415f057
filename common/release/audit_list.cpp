#include "common/release/audit_list.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/base/errors.h"
#include "common/platform/fs.h"
#include "common/platform/os.h"
#include "common/release/md5.h"
#include "common/release/path_mapping.h"
#include "common/release/working_names.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"

namespace tide {
namespace {

namespace fs = std::filesystem;

// Calls `on_file(line_path, file)` for every file to list, in walk order:
// entries as the file system returns them, sub-folders walked where met.
// `file.listed_regular` passes on what the listing said of the entry's type.
// `folder_text` ends in the separator and is the text the lines begin with.
// A file whose line path holds CR or LF goes to `on_line_break(line_path)`
// instead.
void Walk(const std::string& folder_text, const fs::path& folder,
          const std::vector<std::string>& leave_out, bool skip_working,
          const std::function<void(const std::string&, FileToHash)>& on_file,
          const std::function<void(const std::string&)>& on_line_break,
          const ListingNotes* notes) {
  std::vector<os::FolderEntry> entries;
  std::string why;
  // A folder that cannot be listed adds nothing; a listing that breaks off
  // keeps what it met, like a failed FindNextFile. Either is told.
  if (!os::ListFolder(folder, entries, why) && notes && notes->folder_not_listed) {
    notes->folder_not_listed(folder_text, why);
  }
  for (os::FolderEntry& entry : entries) {
    // A link to a folder is neither walked nor listed; nor is one that
    // points nowhere, so that an update can put a file in its place.
    if (entry.type == os::FolderEntry::Type::kNeither) continue;
    if (entry.type == os::FolderEntry::Type::kFolder) {
      Walk(folder_text + entry.name + kLocalSeparator, entry.path, leave_out, skip_working,
           on_file, on_line_break, notes);
      continue;
    }
    const std::string& name = entry.name;
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    // The updater's own working files (part files, its lock) are no part of
    // an installed program, and a stray one must not differ the lists.
    if (skip_working && IsWorkingName(name)) continue;
    const std::string line_path = folder_text + name;
    // The folders on the way may hold the line break too.
    if (line_path.find_first_of("\r\n") != std::string::npos) {
      on_line_break(line_path);
      continue;
    }
    on_file(line_path, FileToHash{std::move(entry.path), entry.listed_regular});
  }
}

// The path with its line breaks written as \r and \n, so that a message
// naming it stays one line.
std::string Visible(const std::string& path) {
  std::string text;
  for (const char c : path) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text.push_back(c);
    }
  }
  return text;
}

// The line in the bytes the list file holds (the ANSI code page on Windows).
// A name the code page cannot hold throws EncodingError.
void WriteLine(std::ostream& out, const std::string& line_path, const std::string& digest) {
  const std::string path_bytes = text::ToAnsi(line_path);
  std::string line;
  line.reserve(path_bytes.size() + 36);
  line.append(path_bytes).append(1, '\t').append(digest).append("\r\n");
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Hashes files on several threads and writes their lines strictly in the
// order they were added. At most kWindowPerThread files per thread are
// pending, so memory stays bounded however large the tree. The first file (in order)
// that cannot be read stops everything: the lines before it are written,
// none after it, and its error is thrown by Add or Finish.
//
// Files pass in batches both ways, so that the walk and the workers meet
// on the lock once per batch rather than once per file: the walk hands
// over kBatch files at a time, a worker takes up to kBatch at a time and
// reports their results when it comes back for more. The walk, which
// writes the lines, sleeps until half the window is done rather than a
// single file, so a full window wakes it once per half window.
class OrderedHasher {
 public:
  // Wide enough that a large file at the head of the window does not
  // starve the other lanes of work: while it is hashed, the lanes beside it
  // get through thousands of small files (with 256 a thread, a tree with
  // twenty 64 MiB files among 2,000 took three times as long). A pending
  // file costs only its path.
  static constexpr size_t kWindowPerThread = 4096;
  static constexpr size_t kBatch = 32;

  // With `leave_out_unreadable`, a file that cannot be read is left out (and
  // told to `file_left_out`, when set) instead of stopping the list.
  OrderedHasher(std::ostream& out, unsigned threads, bool leave_out_unreadable,
                const ListingNotes* notes)
      : out_(out),
        threads_(threads),
        leave_out_unreadable_(leave_out_unreadable),
        notes_(notes),
        jobs_(kWindowPerThread * threads) {
    staged_.reserve(kBatch);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  }
  ~OrderedHasher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  OrderedHasher(const OrderedHasher&) = delete;
  OrderedHasher& operator=(const OrderedHasher&) = delete;

  void Add(const std::string& line_path, FileToHash file) {
    staged_.push_back(Staged{line_path, std::move(file)});
    if (staged_.size() == kBatch) HandOver();
  }

  void Finish() {
    HandOver();
    std::unique_lock<std::mutex> lock(mutex_);
    WriteDone(lock, tail_);
  }

 private:
  struct Staged {
    std::string line_path;
    FileToHash file;
  };
  struct Job {
    std::string line_path;
    FileToHash file;
    std::string digest;
    std::exception_ptr error;
    bool done = false;
  };
  struct Result {
    uint64_t ticket;
    std::string digest;
    std::exception_ptr error;
  };

  // Moves the staged files into the window, first writing the lines done
  // so far (so the list grows while the walk runs) and, when the window
  // has no room, waiting until half of it is written.
  void HandOver() {
    if (staged_.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t size = jobs_.size();
    const uint64_t count = staged_.size();
    // count <= size / 2, so the wait ends at or before tail_.
    const bool full = tail_ + count - head_ > size;
    WriteDone(lock, full ? tail_ + count - size / 2 : 0);
    for (Staged& staged : staged_) {
      jobs_[tail_ % size] = Job{std::move(staged.line_path), std::move(staged.file), {}, nullptr, false};
      ++tail_;
    }
    staged_.clear();
    const bool wake = idle_workers_ != 0;
    lock.unlock();
    if (wake) work_ready_.notify_all();
  }

  // Writes every finished job at the head, waiting until at least the jobs
  // before sequence number `wait_for` are written. The lines are written
  // outside the lock: the jobs before done_through_ are no worker's any more.
  void WriteDone(std::unique_lock<std::mutex>& lock, uint64_t wait_for) {
    for (;;) {
      if (head_ < done_through_) {
        const uint64_t end = done_through_;
        lock.unlock();
        for (; head_ < end; ++head_) {
          Job& job = jobs_[head_ % jobs_.size()];
          if (!job.error) {
            try {
              WriteLine(out_, job.line_path, job.digest);
              continue;
            } catch (const Error&) {
              // Stops the list here, as an unreadable file does.
              job.error = std::current_exception();
            }
          } else if (LeftOut(job)) {
            continue;
          }
          Fail(lock, job);
        }
        lock.lock();
        continue;
      }
      if (head_ >= wait_for || head_ == tail_) return;
      writer_wants_ = wait_for;
      job_done_.wait(lock);
      writer_wants_ = kNobody;
    }
  }

  // Whether the unreadable file of `job` is left out: told, and its line
  // not written.
  bool LeftOut(const Job& job) {
    if (!leave_out_unreadable_) return false;
    try {
      std::rethrow_exception(job.error);
    } catch (const IoError& error) {
      if (notes_ && notes_->file_left_out) notes_->file_left_out(job.line_path, error.what());
      return true;
    } catch (...) {
      return false;
    }
  }

  // Stops the workers and throws the error of `job`, the first that failed.
  [[noreturn]] void Fail(std::unique_lock<std::mutex>& lock, const Job& job) {
    lock.lock();
    stop_ = true;
    lock.unlock();
    work_ready_.notify_all();
    out_.flush();
    // Files come and go while a folder is listed; say so plainly
    // rather than leave the reader puzzling over "no such file".
    if (!os::NameExists(job.file.path)) {
      throw IoError("File '" + job.line_path + "' was deleted while the folder was being listed");
    }
    std::rethrow_exception(job.error);
  }

  // Each worker hashes several files side by side (see HashFilesInLanes).
  void WorkerLoop() {
    uint64_t mine = 0, mine_end = 0;  // the tickets taken and not yet started
    std::vector<Result> results;      // not yet reported
    results.reserve(kBatch);
    HashFilesInLanes(
        [&](bool wait, uint64_t& ticket, FileToHash& file) {
          if (mine == mine_end) {
            std::unique_lock<std::mutex> lock(mutex_);
            Report(results);
            if (wait) {
              ++idle_workers_;
              work_ready_.wait(lock, [this] { return stop_ || next_ < tail_; });
              --idle_workers_;
            }
            if (stop_ || next_ >= tail_) return false;
            // A fair share of what is waiting, so no worker sits idle while
            // another holds a backlog.
            const uint64_t waiting = tail_ - next_;
            const uint64_t take = std::min<uint64_t>(kBatch, (waiting + threads_ - 1) / threads_);
            mine = next_;
            mine_end = next_ += take;
          }
          ticket = mine++;
          // The slot stays this ticket's until the writer has moved past it,
          // and its file was set before the ticket was taken under the lock.
          file = jobs_[ticket % jobs_.size()].file;
          return true;
        },
        [&](uint64_t ticket, std::string digest, std::exception_ptr error) {
          results.push_back(Result{ticket, std::move(digest), error});
        });
    std::lock_guard<std::mutex> lock(mutex_);
    Report(results);
  }

  // Under the lock: marks the results' jobs done and wakes the writer once
  // the jobs it waits for are all done.
  void Report(std::vector<Result>& results) {
    if (results.empty()) return;
    for (Result& result : results) {
      Job& job = jobs_[result.ticket % jobs_.size()];
      job.digest = std::move(result.digest);
      job.error = result.error;
      job.done = true;
    }
    results.clear();
    while (done_through_ < tail_ && jobs_[done_through_ % jobs_.size()].done) ++done_through_;
    if (done_through_ >= writer_wants_) job_done_.notify_one();
  }

  static constexpr uint64_t kNobody = UINT64_MAX;

  std::ostream& out_;
  const unsigned threads_;
  const bool leave_out_unreadable_;
  const ListingNotes* notes_;
  std::vector<Staged> staged_;  // added, not yet handed over (the walk's own)
  std::vector<Job> jobs_;  // ring of pending files, indexed by sequence number
  uint64_t head_ = 0;          // next to write
  uint64_t done_through_ = 0;  // the jobs before it are all done
  uint64_t next_ = 0;          // next to hash
  uint64_t tail_ = 0;          // next to add
  uint64_t writer_wants_ = kNobody;  // what the sleeping writer waits for
  unsigned idle_workers_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<std::thread> workers_;
};

// One hashing thread per processor the process may use: more threads than
// that only take turns, each holding its window and lane buffers.
unsigned HashThreads() { return os::UsableProcessors(); }

}  // namespace

void GetFileList(const std::string& folder,
                 const std::vector<std::string>& leave_out, std::ostream& out,
                 LineBreakNames line_breaks, const ListingNotes* notes) {
  GetFileList(folder, leave_out, out, HashThreads(), line_breaks, notes);
}

void GetFileList(const std::string& folder,
                 const std::vector<std::string>& leave_out, std::ostream& out,
                 unsigned hash_threads, LineBreakNames line_breaks,
                 const ListingNotes* notes) {
  // Every file is reached through the long form of the folder's path, so
  // that deep folders and odd names (Windows) are listed like any other.
  const fs::path root = os::LongPath(folder);
  if (!os::IsFolder(root)) return;
  std::string folder_text = folder;
  if (folder_text.empty() || folder_text.back() != kLocalSeparator) folder_text.push_back(kLocalSeparator);

  // No entry has an empty name, so empty names are dropped up front.
  std::vector<std::string> names;
  std::copy_if(leave_out.begin(), leave_out.end(), std::back_inserter(names),
               [](const std::string& n) { return !n.empty(); });

  const unsigned threads = std::max(1u, hash_threads);
  const bool installed = line_breaks == LineBreakNames::kLeaveOut;
  OrderedHasher hasher(out, threads, installed, notes);
  Walk(
      folder_text, root, names,
      /*skip_working=*/installed,
      [&hasher, line_breaks](const std::string& line_path, FileToHash file) {
        // A name the list's code page cannot hold can stand in no published
        // list either: in an installed folder it is left out (and left
        // alone); a list to publish refuses it when its line is written.
        if (line_breaks == LineBreakNames::kLeaveOut && !text::FitsAnsi(line_path)) return;
        hasher.Add(line_path, std::move(file));
      },
      [&hasher, line_breaks](const std::string& line_path) {
        if (line_breaks == LineBreakNames::kLeaveOut) return;
        // Like an unreadable file: the lines before it are written first.
        hasher.Finish();
        throw IoError("Cannot list '" + Visible(line_path) +
                      "': a file name holding a line break cannot stand in an AuditList");
      },
      notes);
  hasher.Finish();
}

std::vector<std::string> UpdaterLeaveOut(const ProgramSlot& slot) {
  return {slot.check_file, "local_" + slot.check_file, slot.skip_file};
}

std::vector<std::string> PublisherLeaveOut(const std::string& audit_list_name,
                                           const std::string& skip_name) {
  return {audit_list_name, skip_name};
}

std::vector<std::string> LoadListLines(const fs::path& file) {
  const FileBytes read = ReadFileBytes(file);
  switch (read.status) {
    case FileReadStatus::kRead: break;
    case FileReadStatus::kCannotOpen:
      throw IoError("Cannot open list file '" + text::FromPath(file) + "'");
    case FileReadStatus::kCannotRead:
      throw IoError("Cannot read list file '" + text::FromPath(file) + "'");
  }
  // CR, LF and TAB never occur inside a code-page-950 character, so the
  // whole text converts at once.
  const std::string text = text::FromAnsi(read.bytes);

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

AuditLineFields SplitAuditLine(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return {line, {}};
  return {line.substr(0, tab), line.substr(tab + 1)};
}

}  // namespace tide
