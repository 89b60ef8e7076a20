#pragma once
// The table of storage jobs (core/job_table.hpp): background uploads and downloads of whole
// files or folders, and how one is run (start_job). The folder transfers record into it
// (s3/folders.hpp); a front end's storage view creates, lists and cancels its jobs.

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

#include "core/job_table.hpp"
#include "s3/client.hpp"
#include "s3/store.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace nilvo::s3 {

// (bytes done, bytes in all) as a transfer reports them.
using ProgressFn = core::JobProgressFn;
using core::JobAbort;
using core::JobProgress;
using core::JobProgressCell;
using core::set_job_progress;

// One source address of the latest transfer over several.
struct NicProgress {
  std::string ip;
  std::uint64_t bytes = 0;
  double bps = 0;
};

// The storage routes' job table, ids "t1", "t2", ...
class StorageJobs : public core::JobTable {
 public:
  StorageJobs() : JobTable(Options{.id_prefix = "t"}) {}

  std::pair<std::string, std::shared_ptr<JobProgressCell>> register_storage_job(std::string label, bool uploading) {
    return add(std::move(label), uploading);
  }
  void attach_job_abort_handle(const std::string& id, JobAbort abort) { attach_abort(id, std::move(abort)); }
  void finish_storage_job(const std::string& id, const core::JobOutcome& outcome) { finish(id, outcome); }
  bool cancel_storage_job(const std::string& id) { return cancel(id); }
  std::size_t cancel_all_storage_jobs() { return cancel_all(); }
  std::vector<JobProgress> job_progress() const { return progress(); }
};

// A job's work, run on the blocking pool: its success message or its error text. It reports its
// bytes into the progress record and stops early once the record's `cancel` is set.
using JobWork = std::function<std::expected<std::string, std::string>(TransferProgress&)>;

// Registers the job `label` in `jobs` and runs `work` for it as a task on `ex`: the job's cell
// follows the work's bytes every 100 ms, the job's cancel sets `cancel` and stops the task, and
// the outcome lands in the table unless the job was cancelled meanwhile (a fault inside the work
// ends it as "task: <what>", a task stopped otherwise as "task: aborted"). The job's id.
std::string start_job(std::shared_ptr<StorageJobs> jobs, const boost::asio::any_io_executor& ex, std::string label,
                      bool uploading, JobWork work);

// A job's own copy of the connection: its parallelism (at least 1) and source addresses (the
// texts that are IP addresses), the shared per-address counters kept.
StorageClient job_connection(StorageClient connection, std::uint64_t parallelism,
                             const std::vector<std::string>& interfaces);

// One object's transfer options on the job's connection: its parallelism, at least 1.
TransferOptions job_options(const StorageClient& connection);

// The per-address bytes and rates of the latest transfer over several addresses; empty when
// there was none.
std::vector<NicProgress> nic_progress(const InterfaceStats& stats);

}  // namespace nilvo::s3
