#include "signal-server/hub.hpp"
#include "signal-server/tags/tag_service.hpp"

#include "net/listener.hpp"
#include "signal-server/admin/admin.hpp"
#include "signal-server/bearer.hpp"
#include "signal-server/storage/cloud.hpp"
#include "signal-server/storage/cloud_quic.hpp"
#include "signal-server/storage/cloud_share_routes.hpp"
#include "signal-server/storage/cloud_upload.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/hub_log.hpp"
#include "signal-server/rendezvous/relay_tcp.hpp"
#include "signal-server/history/session_store.hpp"
#include "signal-server/speedtest/speedtest_config.hpp"
#include "signal-server/speedtest/speedtest_info.hpp"
#include "signal-server/speedtest/speedtest_tcp.hpp"
#include "core/env.hpp"
#include "transport/cert.hpp"
#include "signal-server/tags/tag_routes.hpp"
#include "signal-server/tags/tag_store.hpp"
#include "signal-server/version_policy.hpp"
#include "signal-server/rendezvous/ws_admission.hpp"
#include "transport/quic/io_thread.hpp"
#include "transport/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nilvo::signal_server {

namespace http = net::http;

std::optional<std::string> auth_settings_fatal(const AuthSettings& a) {
  if (!a.require_auth) return std::nullopt;
  if (a.issuer.empty()) {
    return std::string(
        "nilvo-signal: FATAL \u2014 NILVO_REQUIRE_AUTH is set but NILVO_OIDC_ISSUER is empty. Set "
        "NILVO_OIDC_ISSUER (e.g. https://auth.example.com/realms/nilvo) to enforce auth, or unset "
        "NILVO_REQUIRE_AUTH to run open signaling. Refusing to start.");
  }
  if (!a.audience) {
    return fmt::format(
        "nilvo-signal: FATAL \u2014 NILVO_REQUIRE_AUTH is set but NILVO_OIDC_AUDIENCE is empty. Token "
        "`aud` would NOT be validated, so any token from issuer {} \u2014 including one minted for "
        "another client in the realm \u2014 would be accepted. Set NILVO_OIDC_AUDIENCE and add a "
        "matching Keycloak audience mapper. Refusing to start.",
        a.issuer);
  }
  return std::nullopt;
}

std::string limits_line(const HubConfig& c) {
  auto n = [](std::uint64_t v) { return v == 0 ? std::string("unlimited") : std::to_string(v); };
  return fmt::format("nilvo-signal: limits \u2014 max_conns={} max_conns_per_ip={} control={}/s(burst {})",
                     n(c.max_conns), n(c.max_conns_per_ip), 16, 32);
}

std::string relay_lost_line(std::string_view relay_addr) {
  return fmt::format(
      "nilvo-signal: running without the TCP relay: `--transport https --relay` transfers through this hub "
      "reach whatever else listens on {} (another hub on this host) or fail; direct, QUIC and TURN paths and "
      "the QUIC relay over signalling are unaffected. Free that port, or run this hub on another host, "
      "to have its own relay",
      relay_addr);
}

net::HttpServerOptions hub_server_options() { return hub_server_options(HubConfig{}); }

net::HttpServerOptions hub_server_options(const HubConfig& config) {
  net::HttpServerOptions o;
  o.max_body = 0;  // a route that takes a body names its limit when it is mounted
  o.http2 = true;  // h2c prior knowledge beside HTTP/1.1 on the same listener
  // WebSocket sessions live on the QUIC engine's I/O threads when the program has an engine:
  // each of those runs one thread, so a session's reads, relayed writes and their strand never
  // wake another thread of the pool per message (the WebSocket relay's cost was mostly those
  // hops). Connections that have not been upgraded stay on the runtime's pool, and so do
  // upgraded ones until their first message (the hub's WebSocket route moves them then,
  // WsAccept::home_when_used): a flood of them (accepts, unfinished requests, the sheds that make
  // room, sockets that upgrade and never join, their closes at the join deadline) then queues
  // there, and not in front of every relayed message of the sessions (an established relay kept
  // 0.75-0.79 of its rate under the attack bench while both shared the same threads).
  if (transport::quic::io_thread_allowed_by_env()) {
    o.session_executor = [] { return transport::quic::engine_io_executor().value_or(boost::asio::any_io_executor()); };
  }
  o.header_timeout = std::chrono::seconds(std::max<std::uint64_t>(1, config.http_header_timeout_secs));
  o.body_idle_timeout = std::chrono::seconds(std::max<std::uint64_t>(1, config.http_body_idle_secs));
  o.pending.per_address = static_cast<std::size_t>(config.http_conns_per_ip);
  std::uint64_t total = config.http_conns;
  rlimit lim{};
  if (total != 0 && ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    total = std::min<std::uint64_t>(total, std::max<std::uint64_t>(1, lim.rlim_cur / 2));
  }
  o.pending.total = static_cast<std::size_t>(total);
  // Connections beyond a full total wait unread, as many as the total while the descriptors
  // left beside it allow (half of them: the sessions need the rest).
  o.pending.waiting = o.pending.total;
  if (total != 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > total) {
    o.pending.waiting = static_cast<std::size_t>(std::min<std::uint64_t>(total, std::max<std::uint64_t>(1, (lim.rlim_cur - total) / 2)));
  }
  // A burst of new clients fills the total with connections between their accept and their
  // request: none of them is closed for a newcomer until it has been idle this long. While
  // idle connections hold the total, every newcomer waits in turn for the oldest to reach this
  // age: at a second, with twice as many attacking connections as places, each of a new pair's
  // two connections waited a second. Half a second still lets the clients of a burst send their
  // requests (2,000 sessions opened at once through a total of 32 places lost none).
  o.pending.shed_after = std::chrono::milliseconds(500);
  // An address that holds its share of a full total (a flood from many addresses) makes room
  // only with a connection idle for half the header time: closed at 0.5 s, the flood's
  // connections came back at once and the places turned over 8,000 times a second on the attack
  // bench, most of the processor time the hub took from a relayed transfer.
  o.pending.shed_after_share = std::chrono::duration_cast<std::chrono::milliseconds>(o.header_timeout) / 2;
  if (config.trust_forwarded && !config.trusted_proxies.empty()) {
    o.pending.exempt = [proxies = config.trusted_proxies](const boost::asio::ip::address& a) {
      return std::any_of(proxies.begin(), proxies.end(), [&](const AddressRange& r) { return r.contains(a); });
    };
  }
  return o;
}

void mount_hub_routes(net::Router& router, const HubHandle& hub) {
  router.route(http::verb::get, "/ws",
               [hub](net::RequestContext& ctx) { return ws_upgrade_handler(hub, ctx); });
  // The same session over HTTP/2: an extended CONNECT with :protocol websocket.
  router.route(http::verb::connect, "/ws",
               [hub](net::RequestContext& ctx) { return ws_upgrade_handler(hub, ctx); });
  router.route(http::verb::get, "/geo", [hub](net::RequestContext& ctx) { return geo_handler(hub, ctx); });
  mount_tag_routes(router, hub);
  mount_admin_routes(router, hub);
  mount_cloud_routes(router, hub);
  mount_cloud_share_routes(router, hub);
  mount_cloud_upload_routes(router, hub);
  router.route(http::verb::get, "/storage/speedtest-info",
               [hub](net::RequestContext& ctx) { return speedtest_info_handler(hub, ctx); });
}

std::expected<HubRouter, std::string> hub_router(HubConfig config, HubServices services) {
  return hub_router(std::move(config), std::move(services), boost::asio::any_io_executor());
}

std::expected<HubRouter, std::string> hub_router(HubConfig config, HubServices services,
                                                 boost::asio::any_io_executor ex) {
  std::shared_ptr<const GeoReader> geo;
  if (config.geoip_db) {
    auto opened = GeoReader::open(*config.geoip_db);
    if (opened) {
      geo = std::move(*opened);
    } else {
      hub_log(runtime::EventLevel::warning, "nilvo-signal: geoip db " + *config.geoip_db + ": " + opened.error() + " (geo will be 'unknown')");
    }
  }
  // One pool for the session history and the tag store; without one the hub has neither.
  auto pool = make_hub_pool(config.pg_url);
  auto cloud = cloud_config_from_env(pool);
  if (!services.history && pool) {
    if (ex) {
      services.history = std::make_shared<SessionHistory>(HistoryStore(pool), ex);
    } else {
      hub_log(runtime::EventLevel::warning, "nilvo-signal: NILVO_PG is set but the hub was started without a runtime (history disabled)");
    }
  }
  std::shared_ptr<VersionPolicyCell> policy_cell;
  if (!services.version_gate) {
    std::optional<VersionPolicy> base;
    if (config.version_policy_file) {
      auto loaded = load_version_policy_file(*config.version_policy_file);
      // The operator asked for a policy: serving without it would admit the clients it refuses.
      if (!loaded) return std::unexpected(fmt::format("nilvo-signal: FATAL \u2014 {}. Refusing to start.", loaded.error()));
      base = std::move(*loaded);
      hub_log(runtime::EventLevel::info, "nilvo-signal: version policy from " + *config.version_policy_file);
    }
    policy_cell = std::make_shared<VersionPolicyCell>(std::move(base));
    services.version_gate = policy_cell;
  }
  auto auth = auth_settings_from_env();
  if (auto fatal = auth_settings_fatal(auth)) return std::unexpected(*fatal);
  if (auto fatal = turn_settings_fatal(unix_now())) return std::unexpected(*fatal);
  if (auth.require_auth) {
    const std::string jwks = auth.jwks_url.empty() ? "from " + oidc_discovery_url(auth.issuer) : auth.jwks_url;
    hub_log(runtime::EventLevel::info, "nilvo-signal: auth REQUIRED (issuer " + auth.issuer + ", jwks " + jwks + ")");
  } else {
    hub_log(runtime::EventLevel::info, "nilvo-signal: auth disabled (open signaling)");
  }
  if (!services.verifier) {
    // Built whether or not sign-in is required; without it callers never ask for a token.
    services.verifier = OidcBearerVerifier::create(BearerConfig{.issuer = auth.issuer,
                                                                .jwks_url = auth.jwks_url,
                                                                .audience = auth.audience,
                                                                .required = auth.require_auth,
                                                                .jwks_refresh = jwks_refresh_from_env()});
  }
  auto state = std::make_shared<HubState>(std::move(config));
  state->geoip = std::move(geo);
  state->admin_token = state->config.admin_token;
  state->erasure_token = state->config.erasure_token;
  state->usage_token = state->config.usage_token;
  state->verifier = std::move(services.verifier);
  state->version_gate = std::move(services.version_gate);
  state->version_policy = std::move(policy_cell);
  state->history = std::move(services.history);
  state->tags = std::move(services.tags);
  state->cloud = std::move(cloud);
  if (state->cloud && ex) start_cloud_uploads(ex, state->cloud);
  if (pool) state->tag_store = std::make_shared<TagStore>(std::move(pool));
  if (!state->tags && state->tag_store) state->tags = make_tag_service(state->tag_store);
  auto router = std::make_shared<net::Router>();
  mount_hub_routes(*router, state);
  return HubRouter{std::move(router), std::move(state)};
}

boost::asio::awaitable<void> start_speedtest_planes(HubHandle hub) {
  if (!speedtest_tcp_addr_setting() && !cloud_quic_addr_setting()) co_return;
  // One identity for every plane and every server name.
  auto identity = transport::self_signed_cert();
  if (!identity) {
    if (speedtest_tcp_addr_setting())
      hub_log(runtime::EventLevel::warning, "nilvo-signal: speedtest tcp: tls: " + identity.error());
    if (cloud_quic_addr_setting())
      hub_log(runtime::EventLevel::warning, "nilvo-signal: cloud QUIC: tls: " + identity.error());
    co_return;
  }
  auto quic_starting = start_cloud_quic(hub, *identity);
  co_await std::move(quic_starting);
  SpeedtestTcpSettings settings;
  settings.gate = hub->speedtest_gate;
  settings.trusted_proxies = hub->config.trusted_proxies;
  auto starting = start_speedtest_tcp(*identity, std::move(settings));
  auto advertised = co_await std::move(starting);
  if (advertised) {
    hub->speedtest_tcp_addr = *advertised;
    hub->tcp_plane = SpeedtestPlane{*advertised, identity->fingerprint};
  }
}

boost::asio::awaitable<void> run_embedded_hub(boost::asio::ip::tcp::acceptor listener, HubConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (config.relay && config.relay_addr) {
    auto binding = net::bind_listener(*config.relay_addr);
    auto relay = co_await std::move(binding);
    if (!relay) {
      hub_log(runtime::EventLevel::warning, "nilvo-signal: cannot bind TCP relay " + *config.relay_addr + ": " + relay.error());
      hub_log(runtime::EventLevel::warning, relay_lost_line(*config.relay_addr));
    } else {
      boost::system::error_code ec;
      auto local = relay->local_endpoint(ec);
      std::string shown = ec ? *config.relay_addr : fmt::format("{}:{}", local.address().to_string(), local.port());
      if (!ec && local.address().is_v6()) shown = fmt::format("[{}]:{}", local.address().to_string(), local.port());
      hub_log(runtime::EventLevel::info, "nilvo-signal: TCP rendezvous relay listening on " + shown);
      boost::asio::co_spawn(ex, relay_tcp_accept(std::move(*relay)), boost::asio::detached);
    }
  }
  hub_log(runtime::EventLevel::info, limits_line(config));
  auto built = hub_router(std::move(config), HubServices{}, ex);
  if (!built) {
    hub_log(runtime::EventLevel::error, built.error());
    std::exit(1);
  }
  auto planes = start_speedtest_planes(built->state);
  co_await std::move(planes);
  // serve_http, not serve_hub (admission_budget.hpp): conserving, serve_hub still brings a burst
  // of real clients up more slowly (the load bench's 5,000 pairs in 5.9-7.6 s against 4.0-4.3 s).
  // With a flood's connections waiting unread for free places (hub_server_options), serve_http
  // meets the attack bench under its HTTP/1.1, HTTP/2 and mixed forms (release, hub on two
  // processors, single runs on a shared machine): new pairs within 10 ms (0.8-1.7 s before),
  // the relayed transfer at 1.00-1.16 of its rate before (0.49-0.51 before). Under the
  // WebSocket form, with sockets served where their upgrade was until their first message, the
  // transfer kept 0.85-1.36 of its rate in ten runs (0.85-0.89 at load 25-31) and new pairs
  // joined within 1.06 s (0.19 s but twice); the attack's sockets kept 2 of the engine's 7
  // threads busy (the relayed pair's) against all 7 when they moved there with their 101
  // (0.65-1.20 of the rate; 0.86-1.20 in four runs beside the ten). A shared machine's spread
  // (the rate before ran at 106-253 MiB/s) is most of those figures' range.
  auto serving = net::serve_http(std::move(listener), built->router, hub_server_options(built->state->config));
  co_await std::move(serving);
}

}  // namespace nilvo::signal_server
