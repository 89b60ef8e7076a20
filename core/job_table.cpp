/*
 * Keeps the list of background jobs and moves each from active to ended at most once, through its
 * outcome or a cancellation, whichever comes first. One table mutex guards the list and the job
 * fields, except the byte counts, which sit in a cell with its own mutex so that a transfer can
 * report without touching the table. A caller registers a job, then hands over its stop handle and
 * later the outcome; each step looks the job up by id again, since an ended entry may have been
 * dropped.
 */
#include "core/job_table.hpp"

#include "core/format_bytes.hpp"
#include "runtime/clock.hpp"

#include <algorithm>
#include <limits>

namespace nilvo::core {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds from `from` to `to`; 0 when `to` comes first.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

// The limit becomes 2^64 as a double, so the >= test catches values whose cast would be undefined;
// the negated first test also sends NaN to 0.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t saturating_i64(double v) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  return v >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
}

}  // namespace

JobProgressFn set_job_progress(std::shared_ptr<JobProgressCell> cell) {
  return [cell = std::move(cell)](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(cell->mutex);
    cell->done = done;
    cell->total = total;
  };
}

std::pair<std::string, std::shared_ptr<JobProgressCell>> JobTable::add(std::string label, bool uploading) {
  auto cell = std::make_shared<JobProgressCell>();
  Job job;
  // The counter starts at 0, so with the prefix "t" the first id is "t1".
  job.id = options_.id_prefix + std::to_string(counter_.fetch_add(1) + 1);
  job.label = std::move(label);
  job.uploading = uploading;
  job.started = runtime::now();
  job.progress = cell;
  std::string id = job.id;
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // The new job is active, so it cannot be the one erased. With 25 active jobs and none ended, the
  // loop breaks and the table stays above its limit.
  while (jobs_.size() > kKeptJobs) {
    const auto ended = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.active; });
    if (ended == jobs_.end()) break;
    jobs_.erase(ended);
  }
  return {std::move(id), std::move(cell)};
}

// The pointer is good only while mutex_ stays held, since adding or erasing a job can move the
// entries.
JobTable::Job* JobTable::find_locked(std::string_view id) {
  const auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
  return job == jobs_.end() ? nullptr : &*job;
}

void JobTable::attach_abort(const std::string& id, JobAbort abort) {
  {
    std::lock_guard lock(mutex_);
    Job* job = find_locked(id);
    if (job == nullptr) return;
    if (job->active) {
      job->abort = std::move(abort);
      return;
    }
    if (!job->cancelled) return;  // ended on its own: nothing to stop
  }
  // Cancelled before its handle came: the task is stopped now instead of writing on.
  abort();
}

void JobTable::finish(const std::string& id, const JobOutcome& outcome) {
  std::lock_guard lock(mutex_);
  Job* job = find_locked(id);
  // A late result from a cancelled task stops here, so the cancellation stands.
  if (job == nullptr || !job->active) return;
  job->active = false;
  job->abort = nullptr;  // lets the task end by itself
  job->finished = runtime::now();
  if (!outcome) {
    job->error = outcome.error();
    return;
  }
  std::uint64_t bytes = 0;
  {
    std::lock_guard cell(job->progress->mutex);
    if (job->progress->total == 0) job->progress->total = job->progress->done;
    bytes = std::max(job->progress->done, job->progress->total);
  }
  job->done_msg = *outcome;
  const double elapsed = seconds_between(job->started, *job->finished);
  if (options_.rate_in_message && bytes > 0 && elapsed > 0.05) {
    *job->done_msg += " \xC2\xB7 " + format_bytes(saturating_u64(static_cast<double>(bytes) / elapsed)) + "/s";
  }
}

void JobTable::cancel_locked(Job& job) {
  if (!job.active) return;
  // Runs under the table's mutex, so the handle must not call back into the table.
  if (auto abort = std::exchange(job.abort, nullptr)) abort();
  job.active = false;
  job.cancelled = true;
  job.finished = runtime::now();
}

bool JobTable::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  Job* job = find_locked(id);
  if (job == nullptr) return false;
  cancel_locked(*job);
  return true;
}

std::size_t JobTable::cancel_all() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (auto& job : jobs_) {
    if (!job.active) continue;
    cancel_locked(job);
    ++count;
  }
  return count;
}

std::vector<JobProgress> JobTable::progress() const {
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
    // A job added after `now` was read counts as 0 seconds; the floor keeps the division finite.
    const double elapsed = std::max(seconds_between(job.started, job.finished.value_or(now)), 1e-6);
    p.bytes_per_sec = static_cast<double>(p.done) / elapsed;
    // The first test keeps the unsigned subtraction from wrapping. With 250 of 1000 bytes done
    // after 5 s, the rate is 50 and the estimate 750 / 50 * 1000 = 15000 ms.
    if (p.total >= p.done && job.active && p.bytes_per_sec > 1.0) {
      p.eta_ms = saturating_i64(static_cast<double>(p.total - p.done) / p.bytes_per_sec * 1000.0);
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

}  // namespace nilvo::core
