/*
 * Runs a storage job's blocking work on the pool while a coroutine copies its byte counts into the
 * job table's cell. start_job registers the job, spawns job_body and hooks up its cancel; job_body
 * spawns job_work, polls until the work raises its done flag, then joins it and reports the
 * outcome. The copies of one JobRun share their state through pointers, so the pool thread, the
 * coroutine and the cancel handler see the same counters and flags.
 */
#include "s3/jobs.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <exception>

namespace nilvo::s3 {

namespace asio = boost::asio;

namespace {

using JobResult = std::expected<std::string, std::string>;

struct JobRun {
  std::shared_ptr<StorageJobs> jobs;
  std::string id;
  std::shared_ptr<JobProgressCell> cell;
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

void copy_progress(const JobRun& run) {
  std::lock_guard lock(run.cell->mutex);
  run.cell->done = run.progress->bytes.load();
  run.cell->total = run.progress->total.load();
}

asio::awaitable<JobResult> job_work(JobWork work, JobRun run) {
  auto working = runtime::run_blocking([work = std::move(work), run]() -> JobResult {
    JobResult outcome;
    try {
      outcome = work(*run.progress);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string("task: ") + e.what());
    }
    // Raised on the normal path and after a caught exception alike; the polling loop in job_body
    // ends only on this flag.
    run.done->store(true);
    return outcome;
  });
  co_return co_await std::move(working);
}

// Runs the work while the job's cell follows its bytes; the outcome lands in the table unless
// the job was cancelled meanwhile.
asio::awaitable<void> job_body(JobWork work, JobRun run) {
  auto ex = co_await asio::this_coro::executor;
  auto inner = runtime::spawn(ex, job_work(std::move(work), run));
  while (!run.done->load()) {
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    copy_progress(run);
  }
  auto joining = inner.join();
  auto joined = co_await std::move(joining);
  // Picks up the bytes counted since the last 100 ms tick, so that the cell ends on the final
  // figures.
  copy_progress(run);
  if (run.progress->cancel.load()) co_return;
  if (!joined) co_return run.jobs->finish_storage_job(run.id, std::unexpected(std::string("task: aborted")));
  run.jobs->finish_storage_job(run.id, *joined);
}

}  // namespace

std::string start_job(std::shared_ptr<StorageJobs> jobs, const asio::any_io_executor& ex, std::string label,
                      bool uploading, JobWork work) {
  auto [id, cell] = jobs->register_storage_job(std::move(label), uploading);
  JobRun run{jobs, id, std::move(cell)};
  auto progress = run.progress;
  auto task = std::make_shared<runtime::Task<void>>(runtime::spawn(ex, job_body(std::move(work), run)));
  jobs->attach_job_abort_handle(id, [progress, task] {
    // The flag comes first: aborting the coroutine does not interrupt work on a pool thread, which
    // stops by reading the flag.
    progress->cancel.store(true);
    task->abort();
  });
  return id;
}

StorageClient job_connection(StorageClient connection, std::uint64_t parallelism,
                             const std::vector<std::string>& interfaces) {
  connection.parallel = static_cast<std::size_t>(std::max<std::uint64_t>(parallelism, 1));
  connection.interfaces = parse_interface_addrs(interfaces);
  return connection;
}

TransferOptions job_options(const StorageClient& connection) {
  TransferOptions options;
  options.parallelism = std::max<std::size_t>(connection.parallel, 1);
  return options;
}

std::vector<NicProgress> nic_progress(const InterfaceStats& stats) {
  std::lock_guard lock(stats.mutex);
  std::vector<NicProgress> out;
  if (stats.addresses.empty()) return out;
  // At least a microsecond, so that a transfer that has just started does not divide by zero. The
  // rate is in bytes per second: 50,000,000 bytes after 2 s give 25,000,000.
  const double elapsed =
      std::max(std::chrono::duration<double>(runtime::now() - stats.started).count(), 1e-6);
  for (std::size_t i = 0; i < std::min(stats.addresses.size(), stats.counters.size()); ++i) {
    const std::uint64_t bytes = stats.counters[i]->load();
    out.push_back({stats.addresses[i], bytes, static_cast<double>(bytes) / elapsed});
  }
  return out;
}

}  // namespace nilvo::s3
