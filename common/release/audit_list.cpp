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
#include "common/release/md5.h"
#include "common/release/path_mapping.h"
#include "common/release/working_files.h"
#include "common/base/text.h"
#include "common/base/whole_file.h"

namespace tide {
namespace {

namespace fs = std::filesystem;

// Calls `on_file(line_path, file)` for every file to list, in walk order:
// entries as the file system returns them, sub-folders walked where met.
// `folder_text` ends in the separator and is the text the lines begin with.
// A file whose line path holds CR or LF goes to `on_line_break(line_path)`
// instead.
void Walk(const std::string& folder_text, const fs::path& folder,
          const std::vector<std::string>& leave_out, bool skip_working,
          const std::function<void(const std::string&, const fs::path&)>& on_file,
          const std::function<void(const std::string&)>& on_line_break) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // a folder that cannot be listed adds nothing
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = text::FromPath(entry.path().filename());
    // On Windows a junction or a symbolic link is a reparse point, which
    // the standard library there shows as the folder or file it names.
    const os::LinkKind link = os::LinkAt(entry);
    // A link to a folder is neither walked nor listed; nor is one that
    // points nowhere, so that an update can put a file in its place.
    if (link == os::LinkKind::kToFolderOrNothing) continue;
    std::error_code type_ec;
    if (link == os::LinkKind::kNotALink && entry.is_directory(type_ec)) {
      Walk(folder_text + name + kLocalSeparator, entry.path(), leave_out, skip_working,
           on_file, on_line_break);
      continue;
    }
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
    on_file(line_path, entry.path());
  }
  // An error while listing ends this folder's listing, like a failed
  // FindNextFile: what was met so far stays.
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
class OrderedHasher {
 public:
  // Wide enough that one large file at the head of the window does not
  // starve the other lanes of work; a pending file costs only its path.
  static constexpr size_t kWindowPerThread = 256;

  OrderedHasher(std::ostream& out, unsigned threads)
      : out_(out), jobs_(kWindowPerThread * threads) {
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

  void Add(const std::string& line_path, const fs::path& file) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Lines already done go out now, so the list grows while the walk runs.
    const uint64_t room_at = tail_ + 1 > jobs_.size() ? tail_ + 1 - jobs_.size() : 0;
    WriteDone(lock, room_at);
    Job& job = jobs_[tail_ % jobs_.size()];
    job = Job{line_path, file, {}, nullptr, false};
    ++tail_;
    lock.unlock();
    work_ready_.notify_one();
  }

  void Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    WriteDone(lock, tail_);
  }

 private:
  struct Job {
    std::string line_path;
    fs::path file;
    std::string digest;
    std::exception_ptr error;
    bool done = false;
  };

  // Writes every finished job at the head, waiting until at least the jobs
  // before sequence number `wait_for` are written.
  void WriteDone(std::unique_lock<std::mutex>& lock, uint64_t wait_for) {
    for (;;) {
      if (head_ < tail_ && jobs_[head_ % jobs_.size()].done) {
        Job& job = jobs_[head_ % jobs_.size()];
        if (job.error) {
          stop_ = true;
          work_ready_.notify_all();
          std::exception_ptr error = job.error;
          const fs::path file = job.file;
          lock.unlock();
          out_.flush();
          // Files come and go while a folder is listed; say so plainly
          // rather than leave the reader puzzling over "no such file".
          std::error_code ec;
          if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
            throw IoError("File '" + text::FromPath(file) +
                          "' was deleted while the folder was being listed");
          }
          std::rethrow_exception(error);
        }
        try {
          WriteLine(out_, job.line_path, job.digest);
        } catch (const Error&) {
          // Stops the list here, as an unreadable file does.
          job.error = std::current_exception();
          continue;
        }
        ++head_;
        continue;
      }
      if (head_ >= wait_for || head_ == tail_) return;
      job_done_.wait(lock);
    }
  }

  // Each worker hashes several files side by side (see HashFilesInLanes).
  void WorkerLoop() {
    HashFilesInLanes(
        [this](bool wait, uint64_t& ticket, fs::path& file) {
          std::unique_lock<std::mutex> lock(mutex_);
          if (wait) work_ready_.wait(lock, [this] { return stop_ || next_ < tail_; });
          if (stop_ || next_ >= tail_) return false;
          ticket = next_++;
          file = jobs_[ticket % jobs_.size()].file;
          return true;
        },
        [this](uint64_t ticket, std::string digest, std::exception_ptr error) {
          std::lock_guard<std::mutex> lock(mutex_);
          // The slot stays this ticket's until the writer has moved past it.
          Job& job = jobs_[ticket % jobs_.size()];
          job.digest = std::move(digest);
          job.error = error;
          job.done = true;
          // The writer only ever waits for the job at the head; waking it
          // for any other costs a wake-up per file and finds nothing to do.
          if (ticket == head_) job_done_.notify_one();
        });
  }

  std::ostream& out_;
  std::vector<Job> jobs_;  // ring of pending files, indexed by sequence number
  uint64_t head_ = 0;      // next to write
  uint64_t next_ = 0;      // next to hash
  uint64_t tail_ = 0;      // next to add
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<std::thread> workers_;
};

unsigned HashThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

void GetFileList(const std::string& folder,
                 const std::vector<std::string>& leave_out, std::ostream& out,
                 LineBreakNames line_breaks) {
  GetFileList(folder, leave_out, out, HashThreads(), line_breaks);
}

void GetFileList(const std::string& folder,
                 const std::vector<std::string>& leave_out, std::ostream& out,
                 unsigned hash_threads, LineBreakNames line_breaks) {
  std::error_code ec;
  if (!fs::is_directory(text::ToPath(folder), ec)) return;
  std::string folder_text = folder;
  if (folder_text.empty() || folder_text.back() != kLocalSeparator) folder_text.push_back(kLocalSeparator);

  // No entry has an empty name, so empty names are dropped up front.
  std::vector<std::string> names;
  std::copy_if(leave_out.begin(), leave_out.end(), std::back_inserter(names),
               [](const std::string& n) { return !n.empty(); });

  const unsigned threads = std::max(1u, hash_threads);
  OrderedHasher hasher(out, threads);
  Walk(
      folder_text, text::ToPath(folder_text), names,
      /*skip_working=*/line_breaks == LineBreakNames::kLeaveOut,
      [&hasher, line_breaks](const std::string& line_path, const fs::path& file) {
        // A name the list's code page cannot hold can stand in no published
        // list either: in an installed folder it is left out (and left
        // alone); a list to publish refuses it when its line is written.
        if (line_breaks == LineBreakNames::kLeaveOut && !text::FitsAnsi(line_path)) return;
        hasher.Add(line_path, file);
      },
      [&hasher, line_breaks](const std::string& line_path) {
        if (line_breaks == LineBreakNames::kLeaveOut) return;
        // Like an unreadable file: the lines before it are written first.
        hasher.Finish();
        throw IoError("Cannot list '" + Visible(line_path) +
                      "': a file name holding a line break cannot stand in an AuditList");
      });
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
