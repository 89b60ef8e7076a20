#pragma once
// One speed-test run as a front end keeps it: the live record and cancel flag of the run, the
// figures of the last finished run, and the reports of the runs that succeeded (newest first).
// The daemon's /api/st routes and the desktop's speed-test page both run it through
// service_speedtest_task; each holds its job and the task's handle.
//
//   auto job = std::make_shared<SpeedtestJob>();
//   job->history_cap = 100;                                   // 0: unbounded
//   auto task = runtime::spawn(ex, service_speedtest_task(options, job, repaint));

#include "speedtest/report.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nilvo::speedtest {

// The figures of the last finished run the live record lacks; under the control's lock.
struct SpeedtestFigures {
  std::optional<double> ping_ms, down_bps, up_bps;
  std::vector<LinkRate> links;
};

struct SpeedtestJob {
  SpeedtestControl control;  // stage, live rate, server name, error; the cancel flag
  SpeedtestFigures figures;  // guarded by *control.lock
  std::mutex history_mu;
  std::deque<SpeedtestReport> history;  // newest first
  std::size_t history_cap = 0;          // the longest history kept; 0 keeps every run
};

// The bind addresses of a multiconnect run: each entry that reads as an IPv4, else an IPv6
// address, in order; other entries are skipped.
std::vector<boost::asio::ip::address> bind_addresses(std::span<const std::string> entries);

// One run and its outcome in the job: the cancel flag lowered, the live record reset to
// connecting (and the figures cleared), then speedtest_run. Success: stage done, live rate 0,
// the report's server name and figures, the report at the front of the history. "cancelled":
// stage idle, live rate 0, no error, nothing kept. Any other failure: stage failed with its text.
// `finished` (may be empty) is called after every outcome, from the run's thread.
boost::asio::awaitable<void> service_speedtest_task(SpeedtestOptions options, std::shared_ptr<SpeedtestJob> job,
                                                    std::function<void()> finished = {});

}  // namespace nilvo::speedtest
