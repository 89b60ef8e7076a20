#pragma once
// The service speed test from the browser: one run per daemon (speedtest::SpeedtestJob with
// its task), its live record and the results of the runs that succeeded (the newest 100, newest
// first; kept in memory only).
//
//   POST /api/st/start   StStartReq; 200 empty (the run goes on as its own task);
//                        403 "bad csrf"; 409 "a speedtest is already running"
//   GET  /api/st/status  {stage, liveBps, serverName, pingMs, downBps, upBps, links, error,
//                        knownServers, runServer, run, history}; every figure that is not finite
//                        is null; `run` counts the starts (the run the stage and error are of)
//   POST /api/st/cancel  200 empty (raises the flag the run reads); 403 "bad csrf"

#include "core/strict_json.hpp"
#include "speedtest/job.hpp"
#include "webd/shell/routes.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nilvo::webd {

// The service's server: the default of a start without a usable `server`, and an entry of
// knownServers.
inline constexpr std::string_view kDefaultSpeedtestServer = speedtest::kServiceSpeedtestServer;
inline constexpr std::string_view kDefaultSpeedtestServerName = "nilvo hub (hub.nilvo.app)";

// A server the page offers. `hub`: the hub this daemon uses (its --signal, or the one it runs
// itself with --embed-signal: `own`), whose name the page words itself; `serves`: whether that
// hub runs a speed test (none: not known yet, or it could not be asked).
struct SpeedtestServer {
  std::string name;
  std::string url;
  bool own = false;
  bool hub = false;
  std::optional<bool> serves{};
};
// The servers offered: the hub in use first (its HTTP root, `hub_url` being its signalling URL;
// left out when empty or when it is the service's own server), then the service's.
std::vector<SpeedtestServer> speedtest_servers(std::string_view hub_url, bool own = false,
                                               std::optional<bool> serves = std::nullopt);
// The server of a start without a usable `server`: the hub in use when it serves a speed test,
// else the service's.
std::string default_speedtest_server(const std::vector<SpeedtestServer>& servers);
inline constexpr std::size_t kSpeedtestHistoryCap = 100;

struct StStartReq {
  std::optional<std::uint64_t> secs;
  std::optional<std::uint64_t> streams;
  std::optional<bool> multiconnect;
  std::optional<std::string> server;
  std::optional<std::string> transport;
  std::optional<std::vector<std::string>> interfaces;
  static core::JsonResult<StStartReq> read(const core::JsonNode& v);
};

// The run's parameters: blank server -> the default (otherwise as sent), HTTPS only for
// "https"/"HTTPS", streams 8 and secs 10 when absent, clamped to 1..16 and 1..20, interfaces
// only with multiconnect and only those that are IP address literals.
speedtest::SpeedtestOptions speedtest_params(const StStartReq& req,
                                             std::string_view default_server = kDefaultSpeedtestServer);

// The status reply's body: knownServers from `servers` (the service's alone when empty);
// runServer the server of the current or last run ("" before any).
nlohmann::json speedtest_status_json(speedtest::SpeedtestJob& job, const std::vector<SpeedtestServer>& servers = {},
                                     std::string_view run_server = {}, std::uint64_t run = 0);

void add_speedtest_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
