/*
 * Runs the hardware benchmark in the background and lets the page follow it by polling. Three
 * handlers share one BenchJob: start spawns the task and answers at once, the task writes its
 * stage, report or error into the job, and status reads them back. Each of those fields has its
 * own mutex, held only for a copy or an assignment. Cancel goes the other way, through an atomic
 * flag that the job and the run share.
 */
#include "webd/machine/bench_routes.hpp"

#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/app_settings.hpp"
#include "webd/shell/csrf.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

void set_stage(BenchJob& job, std::string stage) {
  std::lock_guard lock(job.stage_mu);
  job.stage = std::move(stage);
}

// One run: the report into the job and the settings, or the failure text into the job.
asio::awaitable<void> bench_task(std::string dir, std::shared_ptr<BenchJob> job,
                                 std::shared_ptr<runtime::Mutex> profile_write_lock) {
  speedtest::BenchRun run;
  run.dir = dir;
  run.mib = kWebdBenchMib;
  // The same atomic the cancel handler stores into, not a copy of its value, so a cancel reaches a
  // run already under way.
  run.cancel = job->cancel;
  // Only two steps change the stage. "disk" is set by the start handler before the spawn and stays
  // until HashStart; nothing resets the stage at the end, so a finished run still shows its last
  // one and only the running flag tells the difference.
  run.on_step = [job](speedtest::BenchStep step, const settings::BenchReport&) {
    if (step == speedtest::BenchStep::HashStart) set_stage(*job, "hash");
    if (step == speedtest::BenchStep::AesStart) set_stage(*job, "crypto");
  };
  auto measuring = speedtest::benchmark_report(std::move(run));
  auto report = co_await std::move(measuring);
  if (!report) {
    // A cancelled run leaves the error empty, so the page sees it simply stop. On either kind of
    // failure the report of an earlier run stays in the job, as only a success overwrites it.
    if (report.error() != "cancelled") {
      std::lock_guard lock(job->error_mu);
      job->error = report.error();
    }
    co_return;
  }
  {
    // Published before the wait for the profile lock, so status can already show the new report
    // while the run still counts as running.
    std::lock_guard lock(job->report_mu);
    job->report = *report;
  }
  // The guard lives to the end of the coroutine and so covers the awaited save: whoever else takes
  // this lock cannot write the profile in between. It is an awaitable mutex, which is why it may
  // be held across a wait where a std::mutex here may not.
  auto locking = profile_write_lock->lock();
  auto guard = co_await std::move(locking);
  // Kept only in a settings file the profile already has: the job holds the report either way.
  auto saving = runtime::run_blocking(
      [&report] { return speedtest::store_bench_report(*report, speedtest::BenchSave::IntoExistingFile); });
  (void)co_await std::move(saving);
}

// The locks are taken one after the other, never together, so stage and error are separate
// snapshots. A missing report or error becomes null, which keeps the same four keys in every
// reply.
nlohmann::json bench_status_json(BenchJob& job, bool running, std::optional<settings::BenchReport> report) {
  std::string stage;
  std::optional<std::string> error;
  {
    std::lock_guard lock(job.stage_mu);
    stage = job.stage;
  }
  {
    std::lock_guard lock(job.error_mu);
    error = job.error;
  }
  return nlohmann::json{{"running", running},
                        {"stage", stage},
                        {"report", report ? bench_report_status_json(*report) : nlohmann::json(nullptr)},
                        {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
}

}  // namespace

std::string bench_folder(const std::optional<std::string>& out_dir, const std::string& download_dir) {
  // Trimming only decides whether the value is blank: "  " falls back to download_dir, while "
  // /data " is returned with its spaces.
  if (out_dir && !core::trim_unicode_space(*out_dir).empty()) return *out_dir;
  return download_dir;
}

nlohmann::json bench_report_status_json(const settings::BenchReport& r) {
  return nlohmann::json{
      {"whenMs", r.when_ms},
      {"mib", r.mib},
      {"dir", r.dir},
      {"disk",
       {{"writeBps", r.disk.write_bps},
        {"readBps", r.disk.read_bps},
        {"randReadBps", r.disk.rand_read_bps},
        {"randReadIops", r.disk.rand_read_iops},
        {"randWriteBps", r.disk.rand_write_bps},
        {"randWriteIops", r.disk.rand_write_iops},
        {"writeDroop", speedtest::bench_write_droop(r.disk)}}},
      {"hashBps", r.hash_bps},
      {"cryptoBps", r.crypto_bps},
      {"cryptoChachaBps", r.crypto_chacha_bps ? nlohmann::json(*r.crypto_chacha_bps) : nlohmann::json(nullptr)},
      {"sendCeilingBps", speedtest::bench_send_ceiling(r)},
      {"recvCeilingBps", speedtest::bench_recv_ceiling(r)}};
}

namespace {

// POST /api/bench/start: the CSRF header, then one run at a time.
RouteHandler bench_start_handler(std::shared_ptr<const WebdState> state, std::shared_ptr<BenchJob> job) {
  return {[state, job](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    if (auto refusal = csrf_check(ctx.request, state->csrf_token, kBadCsrfText)) co_return std::move(*refusal);
    // The folder is read before the job's lock is taken: no lock is held across a wait.
    auto reading = runtime::run_blocking([download = state->download_dir] {
      return bench_folder(settings::load_settings_with_defaults().out_dir, download);
    });
    const std::string dir = co_await std::move(reading);
    auto ex = co_await asio::this_coro::executor;
    // Held from this check until the new handle is stored, so of two starts arriving together one
    // spawns and the other gets the 409. No co_await may be added below this line except
    // co_return.
    std::lock_guard lock(job->handle_mu);
    if (job->handle && !job->handle->is_finished()) {
      co_return net::text_reply(http::status::conflict, "a benchmark is already running");
    }
    // The flag is reused from run to run. Without this, a cancel from the last run, or one sent
    // while idle, would still be raised for the new run.
    job->cancel->store(false);
    {
      std::lock_guard error_lock(job->error_mu);
      job->error.reset();
    }
    // Set before the spawn, so a poll right after the start does not see the "crypto" of the run
    // before.
    set_stage(*job, "disk");
    job->handle = runtime::spawn(ex, bench_task(dir, job, state->profile_write_lock));
    co_return net::empty_reply(http::status::ok);
  }};
}

// GET /api/bench/status: the running flag and the last report (the stored one before any run).
RouteHandler bench_status_handler(std::shared_ptr<BenchJob> job) {
  return {[job](net::RequestContext&) -> asio::awaitable<net::Reply> {
    bool running = false;
    {
      std::lock_guard lock(job->handle_mu);
      running = job->handle && !job->handle->is_finished();
    }
    std::optional<settings::BenchReport> report;
    {
      std::lock_guard lock(job->report_mu);
      report = job->report;
    }
    // Until a run of this process succeeds, each poll reads the settings again, on the blocking
    // pool because that is file work. A stored value that is absent or does not parse gives a null
    // report, not a failed request.
    if (!report) {
      auto reading = runtime::run_blocking([] {
        auto stored = settings::load_settings_with_defaults().hw_bench;
        auto read = stored ? settings::bench_report_from_json(*stored) : std::unexpected(std::string());
        return read ? std::optional(std::move(*read)) : std::nullopt;
      });
      report = co_await std::move(reading);
    }
    co_return net::json_reply(http::status::ok, bench_status_json(*job, running, std::move(report)));
  }};
}

// POST /api/bench/cancel: raises the flag the run reads.
RouteHandler bench_cancel_handler(std::shared_ptr<const WebdState> state, std::shared_ptr<BenchJob> job) {
  return {[state, job](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    if (auto refusal = csrf_check(ctx.request, state->csrf_token, kBadCsrfText)) co_return std::move(*refusal);
    job->cancel->store(true);
    co_return net::empty_reply(http::status::ok);
  }};
}

}  // namespace

void add_bench_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  // Handlers and the running task each hold a share of the job, so it outlives this call.
  auto job = std::make_shared<BenchJob>();
  routes.add(http::verb::post, "/api/bench/start", bench_start_handler(state, job));
  routes.add(http::verb::get, "/api/bench/status", bench_status_handler(job));
  routes.add(http::verb::post, "/api/bench/cancel", bench_cancel_handler(state, job));
}

}  // namespace nilvo::webd
