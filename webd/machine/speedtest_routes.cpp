#include "webd/machine/speedtest_routes.hpp"

#include "core/text.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

// Absent is null; a figure that is not finite is written as null too (by the JSON writer).
nlohmann::json number(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

nlohmann::json links_json(const std::vector<speedtest::LinkRate>& links) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : links) {
    out.push_back(nlohmann::json{{"label", l.label}, {"downBps", l.down_bps}, {"upBps", l.up_bps}});
  }
  return out;
}

nlohmann::json report_json(const speedtest::SpeedtestReport& r) {
  return nlohmann::json{{"serverName", r.server_name},
                        {"transport", r.https ? "HTTPS" : "QUIC"},
                        {"streams", static_cast<std::uint64_t>(r.streams)},
                        {"secs", r.secs},
                        {"multiconnect", r.multiconnect},
                        {"pingMs", number(r.ping_ms)},
                        {"downBps", r.down_bps},
                        {"upBps", r.up_bps},
                        {"links", links_json(r.links)},
                        {"whenMs", r.when_ms},
                        {"myIp", text(r.my_ip)},
                        {"myGeo", text(r.my_geo)},
                        {"serverGeo", text(r.server_geo)}};
}

bool running(const SpeedtestJob& job) { return job.handle && !job.handle->is_finished(); }

}  // namespace

core::JsonResult<StStartReq> StStartReq::read(const core::JsonNode& v) {
  StStartReq r;
  auto ok = core::read_struct(v, {"StStartReq"},
                              {core::optional_field("secs", r.secs), core::optional_field("streams", r.streams),
                               core::optional_field("multiconnect", r.multiconnect),
                               core::optional_field("server", r.server), core::optional_field("transport", r.transport),
                               core::optional_field("interfaces", r.interfaces)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

speedtest::SpeedtestOptions speedtest_params(const StStartReq& req) {
  speedtest::SpeedtestOptions o;
  const bool blank = !req.server || core::trim_unicode_space(*req.server).empty();
  o.server = blank ? std::string(kDefaultSpeedtestServer) : *req.server;
  o.https = req.transport == "https" || req.transport == "HTTPS";
  o.streams = static_cast<std::size_t>(std::clamp<std::uint64_t>(req.streams.value_or(8), 1, 16));
  o.secs = std::clamp<std::uint64_t>(req.secs.value_or(10), 1, 20);
  o.multiconnect = req.multiconnect.value_or(false);
  if (o.multiconnect && req.interfaces) {
    for (const auto& entry : *req.interfaces) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(entry, ec);
      if (!ec) o.interfaces.push_back(ip);
    }
  }
  return o;
}

asio::awaitable<void> service_speedtest_task(speedtest::SpeedtestOptions params, std::shared_ptr<SpeedtestJob> job) {
  auto& control = job->control;
  control.cancel->store(false);
  {
    std::lock_guard lock(*control.lock);
    *control.live = speedtest::SpeedtestProgress{};
    control.live->stage = 1;  // connecting
    job->figures = SpeedtestFigures{};
  }
  auto running_test = speedtest::speedtest_run(std::move(params), control);
  auto outcome = co_await std::move(running_test);
  if (!outcome) {
    std::lock_guard lock(*control.lock);
    control.live->live_bps = 0;
    if (outcome.error() == speedtest::kCancelled) {
      control.live->stage = 0;  // idle, no error
    } else {
      control.live->stage = 6;  // failed
      control.live->error = outcome.error();
    }
    co_return;
  }
  {
    std::lock_guard lock(*control.lock);
    control.live->stage = 5;  // done
    control.live->live_bps = 0;
    control.live->server_name = outcome->server_name;
    job->figures = SpeedtestFigures{outcome->ping_ms, outcome->down_bps, outcome->up_bps, outcome->links};
  }
  std::lock_guard lock(job->history_mu);
  job->history.push_front(std::move(*outcome));
  if (job->history.size() > kSpeedtestHistoryCap) job->history.pop_back();
}

nlohmann::json speedtest_status_json(SpeedtestJob& job) {
  speedtest::SpeedtestProgress live;
  SpeedtestFigures figures;
  {
    std::lock_guard lock(*job.control.lock);
    live = *job.control.live;
    figures = job.figures;
  }
  nlohmann::json out{{"stage", speedtest::stage_name(live.stage)},
                     {"liveBps", live.live_bps},
                     {"serverName", live.server_name},
                     {"pingMs", number(figures.ping_ms)},
                     {"downBps", number(figures.down_bps)},
                     {"upBps", number(figures.up_bps)},
                     {"links", links_json(figures.links)},
                     {"error", live.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(live.error)},
                     {"knownServers", nlohmann::json::array({nlohmann::json{{"name", kDefaultSpeedtestServerName},
                                                                            {"url", kDefaultSpeedtestServer}}})}};
  nlohmann::json history = nlohmann::json::array();
  {
    std::lock_guard lock(job.history_mu);
    for (const auto& r : job.history) history.push_back(report_json(r));
  }
  out["history"] = std::move(history);
  return out;
}

void add_speedtest_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  auto job = std::make_shared<SpeedtestJob>();
  routes.add(http::verb::post, "/api/st/start", {
      [state, job](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
        auto reading = read_json_body<StStartReq>(ctx);
        auto req = co_await std::move(reading);
        if (!req) co_return std::move(req.error());
        if (auto refusal = csrf_check(ctx.request, state->csrf_token, kBadCsrfText)) co_return std::move(*refusal);
        auto ex = co_await asio::this_coro::executor;
        std::lock_guard lock(job->handle_mu);
        if (running(*job)) co_return net::text_reply(http::status::conflict, "a speedtest is already running");
        job->handle = runtime::spawn(ex, service_speedtest_task(speedtest_params(*req), job));
        co_return net::empty_reply(http::status::ok);
      },
      BodyKind::Json});
  routes.add(http::verb::get, "/api/st/status", {[job](net::RequestContext&) -> asio::awaitable<net::Reply> {
    co_return net::json_reply(http::status::ok, speedtest_status_json(*job));
  }});
  routes.add(http::verb::post, "/api/st/cancel", {
      [state, job](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
        if (auto refusal = csrf_check(ctx.request, state->csrf_token, kBadCsrfText)) co_return std::move(*refusal);
        job->control.cancel->store(true);
        co_return net::empty_reply(http::status::ok);
      }});
}

}  // namespace nilvo::webd
