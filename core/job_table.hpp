#pragma once
// A table of background jobs: uploads and downloads of whole files or folders that the web
// daemon's routes start (hosted cloud and storage integrations), each with its label, its
// progress (bytes done, bytes in all), its outcome once it ended and the handle that stops it.
// The routes create, list and cancel jobs; the transfers record their progress and outcome.
//
// Ids are the table's prefix and a number from its counter ("t1", "c3"), never reused. After a
// registration the table keeps at most kKeptJobs entries, dropping the oldest ended ones; an
// active job is never dropped.
//
// Every operation is short and never waits for the network or the disk. Lock order: the table
// before one job's progress cell; the progress callback takes only its cell.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::core {

// (bytes done, bytes in all) as a transfer reports them.
using JobProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Bytes done and in all of one job, written by its task, read by the progress listing.
struct JobProgressCell {
  mutable std::mutex mutex;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The job's progress callback: each call stores both numbers in the cell.
JobProgressFn set_job_progress(std::shared_ptr<JobProgressCell> cell);

// Asks a job's task to stop (it must not wait for it); dropping it unused lets the task run on.
using JobAbort = std::move_only_function<void()>;

// A job's completion message, or its error text.
using JobOutcome = std::expected<std::string, std::string>;

// One job as the progress listing shows it.
struct JobProgress {
  std::string id;
  std::string label;
  bool uploading = false;
  bool active = false;
  bool cancelled = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double bytes_per_sec = 0;  // average over the job's life (until it ended)
  std::int64_t eta_ms = -1;  // -1: no estimate
  std::optional<std::string> error;
  std::optional<std::string> done_msg;
};

class JobTable {
 public:
  static constexpr std::size_t kKeptJobs = 20;

  struct Options {
    std::string id_prefix;
    // A success with bytes counted over more than 50 ms ends its message with " · <rate>/s".
    bool rate_in_message = false;
  };

  explicit JobTable(Options options) : options_(std::move(options)) {}

  // A number from the id counter, for other tokens drawn from it (the next id takes the one after).
  std::uint64_t take_number() { return counter_.fetch_add(1); }

  // A new active job; its id and its progress cell (shared with the job).
  std::pair<std::string, std::shared_ptr<JobProgressCell>> add(std::string label, bool uploading);
  // Keeps the handle in the job while it is active; calls it at once when the job was cancelled
  // before the handle came; otherwise drops it (the task runs on).
  void attach_abort(const std::string& id, JobAbort abort);
  // Ends an active job with its completion message or its error text; a job that is unknown or
  // already ended is left as it is. A success whose total was never reported shows it complete.
  void finish(const std::string& id, const JobOutcome& outcome);
  // Stops an active job through its handle and marks it cancelled (no message, no error); an
  // ended job is left as it is. False when no job has the id.
  bool cancel(std::string_view id);
  // Cancels every active job; how many.
  std::size_t cancel_all();
  // Every job, oldest first, with its rate and time left as of runtime::now().
  std::vector<JobProgress> progress() const;

 private:
  struct Job {
    std::string id;
    std::string label;
    bool uploading = false;
    bool active = true;
    bool cancelled = false;
    std::optional<std::string> error;
    std::optional<std::string> done_msg;
    std::chrono::steady_clock::time_point started{};
    std::optional<std::chrono::steady_clock::time_point> finished;
    std::shared_ptr<JobProgressCell> progress;
    JobAbort abort;  // empty: none attached
  };

  Job* find_locked(std::string_view id);
  static void cancel_locked(Job& job);

  const Options options_;
  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex mutex_;
  std::vector<Job> jobs_;  // registration order, oldest first
};

}  // namespace nilvo::core
