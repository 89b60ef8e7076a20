#pragma once
// The hardware benchmark from the browser: one run per daemon in the folder where received
// files land (the settings' out_dir when not blank, else the default download folder), 1024
// MiB per stage; the last good report also goes into the settings' hw_bench.
//
//   POST /api/bench/start   200 empty; 403 "bad csrf"; 409 "a benchmark is already running"
//   GET  /api/bench/status  {running, stage ("", "disk", "hash", "crypto"), report, error};
//                           without a report of this process, the stored hw_bench
//   POST /api/bench/cancel  200 empty (the disk stage stops on the flag); 403 "bad csrf"

#include "runtime/task.hpp"
#include "speedtest/benchmark.hpp"
#include "webd/shell/routes.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nilvo::webd {

inline constexpr std::uint64_t kWebdBenchMib = 1024;

struct BenchJob {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex handle_mu;
  std::optional<runtime::Task<void>> handle;
  std::mutex stage_mu;
  std::string stage;
  std::mutex report_mu;
  std::optional<settings::BenchReport> report;
  std::mutex error_mu;
  std::optional<std::string> error;
};

// The folder of a run: `out_dir` as stored when it is not blank, else `download_dir`.
std::string bench_folder(const std::optional<std::string>& out_dir, const std::string& download_dir);

// The report object of the status reply (derived ceilings and droop included).
nlohmann::json bench_report_status_json(const settings::BenchReport& report);

void add_bench_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
