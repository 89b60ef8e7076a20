/*
 * Runs one speed test for a job and publishes its progress and result through state shared with
 * readers. The live progress and the figures are guarded by the control's lock, the history by its
 * own mutex. A run moves the stage from 1 to 5, 6 or 0, and the callback fires after the outcome
 * is stored.
 */
#include "speedtest/job.hpp"

#include "speedtest/speedtest.hpp"

namespace nilvo::speedtest {

namespace asio = boost::asio;

// Keeps the order and duplicates of the entries and drops those that are no IP literal: "eth0"
// between two addresses leaves two.
std::vector<asio::ip::address> bind_addresses(std::span<const std::string> entries) {
  std::vector<asio::ip::address> out;
  for (const auto& entry : entries) {
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(entry, ec);
    if (!ec) {
      out.emplace_back(v4);
      continue;
    }
    auto v6 = asio::ip::make_address_v6(entry, ec);
    if (!ec) out.emplace_back(v6);
  }
  return out;
}

namespace {

void keep_outcome(SpeedtestJob& job, std::expected<SpeedtestReport, std::string> outcome) {
  auto& control = job.control;
  if (!outcome) {
    std::lock_guard lock(*control.lock);
    control.live->live_bps = 0;
    if (outcome.error() == kCancelled) {
      control.live->stage = 0;  // idle, no error
    } else {
      control.live->stage = 6;  // failed
      control.live->error = outcome.error();
    }
    return;
  }
  {
    // This scope ends before the history mutex is taken, so the two locks are never held together
    // here.
    std::lock_guard lock(*control.lock);
    control.live->stage = 5;  // done
    control.live->live_bps = 0;
    control.live->server_name = outcome->server_name;
    job.figures = SpeedtestFigures{outcome->ping_ms, outcome->down_bps, outcome->up_bps, outcome->links};
  }
  std::lock_guard lock(job.history_mu);
  // The move comes last because the name and figures above are read from the same report.
  job.history.push_front(std::move(*outcome));
  // A cap of 0 means no limit; otherwise one pop is enough, since each call adds one report: with
  // cap 3, size 4 drops to 3.
  if (job.history_cap > 0 && job.history.size() > job.history_cap) job.history.pop_back();
}

}  // namespace

asio::awaitable<void> service_speedtest_task(SpeedtestOptions options, std::shared_ptr<SpeedtestJob> job,
                                             std::function<void()> finished) {
  auto& control = job->control;
  // A flag left set by an earlier cancel would otherwise carry into this run.
  control.cancel->store(false);
  {
    std::lock_guard lock(*control.lock);
    *control.live = SpeedtestProgress{};
    control.live->stage = 1;  // connecting
    job->figures = SpeedtestFigures{};
  }
  auto running = speedtest_run(std::move(options), control);
  auto outcome = co_await std::move(running);
  keep_outcome(*job, std::move(outcome));
  if (finished) finished();
}

}  // namespace nilvo::speedtest
