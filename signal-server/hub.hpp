#pragma once
// Start-up of the embedded hub: the state, the route table, and serving it with the TCP
// rendezvous relay beside it.
//
//   auto listener = co_await net::bind_listener("127.0.0.1:8080");
//   co_spawn(ex, run_embedded_hub(std::move(*listener), daemon_hub_config(addr)), detached);

#include "net/http_server.hpp"
#include "net/router.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::signal_server {

// Sign-in settings from NILVO_REQUIRE_AUTH, NILVO_OIDC_ISSUER, NILVO_OIDC_JWKS, NILVO_OIDC_AUDIENCE
// (auth_settings_from_env(), hub_config.hpp).
struct AuthSettings {
  bool require_auth = false;
  std::string issuer;
  std::string jwks_url;  // NILVO_OIDC_JWKS; empty: the `jwks_uri` of the issuer's discovery document
  std::optional<std::string> audience;
};
// The fatal start-up message for settings that cannot run, or nullopt.
std::optional<std::string> auth_settings_fatal(const AuthSettings& auth);

// Services that later parts of the hub plug in. An empty member gets the hub's own: the OpenID
// Connect verifier of the sign-in settings, the version policy of `version_policy_file`
// (a holder without a policy when unset) and, with a runtime, the session history of `pg_url`
// (none when unset); `tags` stays absent when empty.
struct HubServices {
  std::shared_ptr<BearerVerifier> verifier;
  std::shared_ptr<const VersionGate> version_gate;
  std::shared_ptr<HistorySink> history;
  std::shared_ptr<TagService> tags;
};

struct HubRouter {
  std::shared_ptr<const net::Router> router;
  HubHandle state;
};

// Builds the state (GeoIP, tokens, sign-in, version policy, session history, services) and the
// route table. The error is a fatal message: the caller prints it and ends the process with
// status 1. `ex` runs the hub's background work (history rows); without it (the first form)
// the hub keeps no session history.
std::expected<HubRouter, std::string> hub_router(HubConfig config, HubServices services = {});
std::expected<HubRouter, std::string> hub_router(HubConfig config, HubServices services,
                                                 boost::asio::any_io_executor ex);

// The hub's endpoints of the route table on `router`.
void mount_hub_routes(net::Router& router, const HubHandle& hub);

// "nilvo-signal: limits — max_conns=... max_conns_per_ip=... control=16/s(burst 32)"
std::string limits_line(const HubConfig& config);

// The line after "cannot bind TCP relay": what the users of a hub without its TCP relay lose.
std::string relay_lost_line(std::string_view relay_addr);

// The HTTP server options the hub serves with: no request bodies but where a route names its
// own limit, h2c beside HTTP/1.1, and the pre-upgrade limits of `config` (connections per
// address, trusted proxies exempt; in total, at most half the descriptor limit; the time for a
// request's fields). The first form uses the default configuration.
net::HttpServerOptions hub_server_options();
net::HttpServerOptions hub_server_options(const HubConfig& config);

// Starts the speed-test planes whose address settings are set (NILVO_SPEEDTEST_TCP_ADDR, and
// NILVO_CLOUD_QUIC_ADDR for the storage QUIC endpoint, which also serves speed tests) and
// records them in the state for the information endpoint; a plane that cannot start stays off.
boost::asio::awaitable<void> start_speedtest_planes(HubHandle hub);

// Binds and starts the TCP relay (when on), prints the limits, builds the router and serves it
// on `listener` until serving stops. A fatal configuration ends the process with status 1.
boost::asio::awaitable<void> run_embedded_hub(boost::asio::ip::tcp::acceptor listener, HubConfig config);

}  // namespace nilvo::signal_server
