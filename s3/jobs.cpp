#include "s3/jobs.hpp"

#include "runtime/clock.hpp"

#include <algorithm>
#include <limits>

namespace nilvo::s3 {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds from `from` to `to`, never below one microsecond.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::max(std::chrono::duration<double>(to - from).count(), 1e-6);
}

}  // namespace

ProgressFn set_job_progress(std::shared_ptr<JobProgressCell> cell) {
  return [cell = std::move(cell)](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(cell->mutex);
    cell->done = done;
    cell->total = total;
  };
}

std::pair<std::string, std::shared_ptr<JobProgressCell>> StorageJobs::register_storage_job(std::string label,
                                                                                          bool uploading) {
  auto cell = std::make_shared<JobProgressCell>();
  std::lock_guard lock(mutex_);
  StorageJob job;
  job.id = "t" + std::to_string(++job_counter_);
  job.label = std::move(label);
  job.uploading = uploading;
  job.started = runtime::now();
  job.progress = cell;
  jobs_.push_back(std::move(job));
  while (jobs_.size() > kKeptJobs) {
    const auto ended = std::find_if(jobs_.begin(), jobs_.end(), [](const StorageJob& j) { return !j.active; });
    if (ended == jobs_.end()) break;
    jobs_.erase(ended);
  }
  return {jobs_.back().id, std::move(cell)};
}

void StorageJobs::attach_job_abort_handle(const std::string& id, JobAbort abort) {
  {
    std::lock_guard lock(mutex_);
    const auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const StorageJob& j) { return j.id == id; });
    if (job == jobs_.end()) return;
    if (job->active) {
      job->abort = std::move(abort);
      return;
    }
    if (!job->cancelled) return;  // ended on its own: nothing to stop
  }
  // Cancelled before its handle came: the task is stopped now instead of writing on.
  abort();
}

void StorageJobs::finish_storage_job(const std::string& id, const std::expected<std::string, std::string>& outcome) {
  std::lock_guard lock(mutex_);
  const auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const StorageJob& j) { return j.id == id; });
  if (job == jobs_.end() || !job->active) return;
  job->active = false;
  job->abort = nullptr;
  job->finished = runtime::now();
  if (!outcome) {
    job->error = outcome.error();
    return;
  }
  job->done_msg = *outcome;
  job->error.reset();
  std::lock_guard cell(job->progress->mutex);
  if (job->progress->total == 0) job->progress->total = job->progress->done;
}

void StorageJobs::cancel_locked(StorageJob& job) {
  if (!job.active) return;
  if (auto abort = std::exchange(job.abort, nullptr)) abort();
  job.active = false;
  job.cancelled = true;
  job.finished = runtime::now();
}

bool StorageJobs::cancel_storage_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const StorageJob& j) { return j.id == id; });
  if (job == jobs_.end()) return false;
  cancel_locked(*job);
  return true;
}

std::size_t StorageJobs::cancel_all_storage_jobs() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (auto& job : jobs_) {
    if (!job.active) continue;
    cancel_locked(job);
    ++count;
  }
  return count;
}

std::vector<JobProgress> StorageJobs::job_progress() const {
  const auto now = runtime::now();
  std::vector<JobProgress> out;
  std::lock_guard lock(mutex_);
  out.reserve(jobs_.size());
  for (const auto& job : jobs_) {
    JobProgress p;
    {
      std::lock_guard cell(job.progress->mutex);
      p.done = job.progress->done;
      p.total = job.progress->total;
    }
    p.bytes_per_sec = static_cast<double>(p.done) / seconds_between(job.started, job.finished.value_or(now));
    if (p.total >= p.done && job.active && p.bytes_per_sec > 1.0) {
      const double ms = static_cast<double>(p.total - p.done) / p.bytes_per_sec * 1000.0;
      constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
      p.eta_ms = ms >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
    }
    p.id = job.id;
    p.label = job.label;
    p.uploading = job.uploading;
    p.active = job.active;
    p.cancelled = job.cancelled;
    p.error = job.error;
    p.done_msg = job.done_msg;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<NicProgress> nic_progress(const InterfaceStats& stats) {
  std::lock_guard lock(stats.mutex);
  std::vector<NicProgress> out;
  if (stats.addresses.empty()) return out;
  const double elapsed = seconds_between(stats.started, runtime::now());
  for (std::size_t i = 0; i < std::min(stats.addresses.size(), stats.counters.size()); ++i) {
    const std::uint64_t bytes = stats.counters[i]->load();
    out.push_back({stats.addresses[i], bytes, static_cast<double>(bytes) / elapsed});
  }
  return out;
}

}  // namespace nilvo::s3
