#pragma once
// The table of storage jobs: background uploads and downloads of whole files or folders, each
// with its progress (bytes done, bytes in all), its outcome once it ended, and the handle that
// stops it. The folder transfers record into it (s3/folders.hpp); the web daemon's storage
// routes create, list and cancel its jobs.
//
// Every operation is short and never waits for the network or the disk. Lock order: the
// table before one job's progress cell; the progress callback takes only its cell.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "s3/client.hpp"

namespace nilvo::s3 {

// (bytes done, bytes in all) as a transfer reports them.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Bytes done and in all of one job, written by its task, read by the progress listing.
struct JobProgressCell {
  mutable std::mutex mutex;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The job's progress callback: each call stores both numbers in the cell.
ProgressFn set_job_progress(std::shared_ptr<JobProgressCell> cell);

// Asks a job's task to stop (it must not wait for it); dropping it unused lets the task run on.
using JobAbort = std::move_only_function<void()>;

struct StorageJob {
  std::string id;  // "t1", "t2", ... in registration order; never reused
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

// One source address of the latest transfer over several.
struct NicProgress {
  std::string ip;
  std::uint64_t bytes = 0;
  double bps = 0;
};

class StorageJobs {
 public:
  // Ended jobs beyond this many are dropped, oldest first, when a job is added; active jobs
  // never are.
  static constexpr std::size_t kKeptJobs = 20;

  // A new active job; its id and its progress cell (shared with the job).
  std::pair<std::string, std::shared_ptr<JobProgressCell>> register_storage_job(std::string label, bool uploading);
  // Keeps the handle in the job while it is active; calls it at once when the job was cancelled
  // before the handle came; otherwise drops it.
  void attach_job_abort_handle(const std::string& id, JobAbort abort);
  // Ends an active job with its completion message or its error text; a job that is unknown or
  // already ended is left as it is. A success whose total was never reported shows it complete.
  void finish_storage_job(const std::string& id, const std::expected<std::string, std::string>& outcome);
  // Stops an active job through its handle and marks it cancelled (no message, no error); an
  // ended job is left as it is. False when no job has the id.
  bool cancel_storage_job(const std::string& id);
  // Cancels every active job; how many.
  std::size_t cancel_all_storage_jobs();
  // Every job, oldest first, with its rate and time left as of now.
  std::vector<JobProgress> job_progress() const;

 private:
  void cancel_locked(StorageJob& job);

  mutable std::mutex mutex_;
  std::vector<StorageJob> jobs_;
  std::uint64_t job_counter_ = 0;
};

// The per-address bytes and rates of the latest transfer over several addresses; empty when
// there was none.
std::vector<NicProgress> nic_progress(const InterfaceStats& stats);

}  // namespace nilvo::s3
