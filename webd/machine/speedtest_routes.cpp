#include "webd/machine/speedtest_routes.hpp"

#include "core/hub_address.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "speedtest/speedtest.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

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

// How long what the hub in use said of its speed test holds before the next status asks again:
// that it runs one, half a minute; that it runs none, or no answer, a few seconds (a hub started
// again with its test on, or one back from a restart, is listed as it is now, not a minute late).
constexpr std::chrono::seconds kHubServesHeldFor{30};
constexpr std::chrono::seconds kHubLacksHeldFor{3};

// The one run of the daemon: its job and the handle of its task; the hub in use and what it was
// last found to serve.
struct SpeedtestSlot {
  std::shared_ptr<speedtest::SpeedtestJob> job = std::make_shared<speedtest::SpeedtestJob>();
  std::mutex handle_mu;
  std::optional<runtime::Task<void>> handle;
  std::string run_server;  // under handle_mu: the server of the current or last run
  std::uint64_t runs = 0;  // under handle_mu: the starts so far
  bool running() const { return handle && !handle->is_finished(); }

  std::mutex hub_mu;
  std::string hub_url;  // its signalling URL; empty: none
  bool hub_own = false;  // the embedded hub: what it serves is known from the start
  std::optional<bool> hub_serves;
  std::optional<runtime::SteadyTime> hub_asked;
  bool hub_asking = false;
  std::vector<SpeedtestServer> servers() {
    std::lock_guard lock(hub_mu);
    return speedtest_servers(hub_url, hub_own, hub_serves);
  }
};

// Asks the hub in use whether it runs a speed test; one question at a time.
asio::awaitable<void> ask_hub(std::shared_ptr<SpeedtestSlot> slot, std::string root) {
  auto asking = speedtest::speedtest_info(std::move(root));
  auto info = co_await std::move(asking);
  std::lock_guard lock(slot->hub_mu);
  slot->hub_serves = info ? std::optional<bool>(info->enabled) : std::nullopt;
  slot->hub_asked = runtime::now();
  slot->hub_asking = false;
}

// The hub in use (not the embedded one, which says at start) is asked again once what it said
// is older than kHubAskedFor, while a page looks at the status.
void refresh_hub(const std::shared_ptr<SpeedtestSlot>& slot, const asio::any_io_executor& ex) {
  std::lock_guard lock(slot->hub_mu);
  if (slot->hub_own || slot->hub_asking || speedtest_servers(slot->hub_url).size() < 2) return;
  const auto held = slot->hub_serves.value_or(false) ? kHubServesHeldFor : kHubLacksHeldFor;
  if (slot->hub_asked && runtime::now() - *slot->hub_asked < held) return;
  slot->hub_asking = true;
  runtime::spawn_detached(ex, ask_hub(slot, core::hub_http_root(slot->hub_url)));
}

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

std::vector<SpeedtestServer> speedtest_servers(std::string_view hub_url, bool own, std::optional<bool> serves) {
  std::vector<SpeedtestServer> out;
  const std::string root = hub_url.empty() ? std::string() : core::hub_http_root(hub_url);
  if (!root.empty() && root != kDefaultSpeedtestServer) {
    const auto scheme = root.find("://");
    out.push_back({scheme == std::string::npos ? root : root.substr(scheme + 3), root, own, true, serves});
  }
  out.push_back({std::string(kDefaultSpeedtestServerName), std::string(kDefaultSpeedtestServer)});
  return out;
}

std::string default_speedtest_server(const std::vector<SpeedtestServer>& servers) {
  for (const auto& s : servers) {
    if (!s.hub || s.serves.value_or(false)) return s.url;
  }
  return std::string(kDefaultSpeedtestServer);
}

speedtest::SpeedtestOptions speedtest_params(const StStartReq& req, std::string_view default_server) {
  speedtest::SpeedtestOptions o;
  const bool blank = !req.server || core::trim_unicode_space(*req.server).empty();
  o.server = blank ? std::string(default_server) : *req.server;
  o.https = req.transport == "https" || req.transport == "HTTPS";
  o.streams = static_cast<std::size_t>(std::clamp<std::uint64_t>(req.streams.value_or(8), 1, 16));
  o.secs = std::clamp<std::uint64_t>(req.secs.value_or(10), 1, 20);
  o.multiconnect = req.multiconnect.value_or(false);
  if (o.multiconnect && req.interfaces) o.interfaces = speedtest::bind_addresses(*req.interfaces);
  return o;
}

nlohmann::json speedtest_status_json(speedtest::SpeedtestJob& job, const std::vector<SpeedtestServer>& servers,
                                     std::string_view run_server, std::uint64_t run) {
  speedtest::SpeedtestProgress live;
  speedtest::SpeedtestFigures figures;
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
                     {"runServer", run_server},
                     {"run", run}};
  nlohmann::json known = nlohmann::json::array();
  for (const auto& s : servers.empty() ? speedtest_servers({}) : servers) {
    nlohmann::json one{{"name", s.name}, {"url", s.url}};
    if (s.own) one["own"] = true;
    if (s.hub) one["hub"] = true;
    if (s.serves) one["serves"] = *s.serves;
    known.push_back(std::move(one));
  }
  out["knownServers"] = std::move(known);
  nlohmann::json history = nlohmann::json::array();
  {
    std::lock_guard lock(job.history_mu);
    for (const auto& r : job.history) history.push_back(report_json(r));
  }
  out["history"] = std::move(history);
  return out;
}

namespace {

// POST /api/st/start: the body, then the CSRF header ("bad csrf"), then one run at a time.
RouteHandler st_start_handler(std::shared_ptr<const WebdState> state, std::shared_ptr<SpeedtestSlot> slot) {
  return {[state, slot](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
            auto reading = read_json_body<StStartReq>(ctx);
            auto req = co_await std::move(reading);
            if (!req) co_return std::move(req.error());
            if (auto refusal = csrf_check(ctx.request, state->csrf_token, kBadCsrfText)) co_return std::move(*refusal);
            auto ex = co_await asio::this_coro::executor;
            std::lock_guard lock(slot->handle_mu);
            if (slot->running()) co_return net::text_reply(http::status::conflict, "a speedtest is already running");
            auto params = speedtest_params(*req, default_speedtest_server(slot->servers()));
            slot->run_server = params.server;
            ++slot->runs;
            slot->handle = runtime::spawn(ex, speedtest::service_speedtest_task(std::move(params), slot->job));
            co_return net::empty_reply(http::status::ok);
          },
          BodyKind::Json};
}

RouteHandler st_status_handler(std::shared_ptr<SpeedtestSlot> slot) {
  return {[slot](net::RequestContext&) -> asio::awaitable<net::Reply> {
    refresh_hub(slot, co_await asio::this_coro::executor);
    std::string run_server;
    std::uint64_t run = 0;
    {
      std::lock_guard lock(slot->handle_mu);
      run_server = slot->run_server;
      run = slot->runs;
    }
    co_return net::json_reply(http::status::ok, speedtest_status_json(*slot->job, slot->servers(), run_server, run));
  }};
}

// POST /api/st/cancel: raises the flag the run reads.
RouteHandler st_cancel_handler(std::shared_ptr<const WebdState> state, std::shared_ptr<SpeedtestSlot> slot) {
  return {[state, slot](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    if (auto refusal = csrf_check(ctx.request, state->csrf_token, kBadCsrfText)) co_return std::move(*refusal);
    slot->job->control.cancel->store(true);
    co_return net::empty_reply(http::status::ok);
  }};
}

}  // namespace

void add_speedtest_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  auto slot = std::make_shared<SpeedtestSlot>();
  slot->job->history_cap = kSpeedtestHistoryCap;
  slot->hub_url = state->signal_url;
  slot->hub_own = state->hub_embedded;
  if (slot->hub_own) slot->hub_serves = !state->speedtest_hub_url.empty();
  routes.add(http::verb::post, "/api/st/start", st_start_handler(state, slot));
  routes.add(http::verb::get, "/api/st/status", st_status_handler(slot));
  routes.add(http::verb::post, "/api/st/cancel", st_cancel_handler(state, slot));
}

}  // namespace nilvo::webd
