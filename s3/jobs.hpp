#pragma once
// The table of storage jobs (core/job_table.hpp): background uploads and downloads of whole
// files or folders. The folder transfers record into it (s3/folders.hpp); the web daemon's
// storage routes create, list and cancel its jobs.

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

// The per-address bytes and rates of the latest transfer over several addresses; empty when
// there was none.
std::vector<NicProgress> nic_progress(const InterfaceStats& stats);

}  // namespace nilvo::s3
