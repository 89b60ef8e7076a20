#pragma once
// An in-process hub on 127.0.0.1 for the session benches, with every default that could reach a
// public server pointed at loopback.

#include "agent/session/ladder.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"
#include "transport/cert.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace nilvo::bench {

struct LocalHub {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  std::string url;  // ws://127.0.0.1:PORT/ws
};

// Never a public STUN server; no background subflow between runs; no forced relay fallback.
inline void loopback_session_env() {
  ::setenv("NILVO_STUN_URL", "stun:127.0.0.1:9", 1);
  ::setenv("NILVO_QUIC_DIRECT_UPGRADE", "off", 1);
  ::unsetenv("NILVO_FORCE_RELAY_FALLBACK");
}

inline std::expected<std::unique_ptr<LocalHub>, std::string> start_local_hub() {
  auto hub = std::make_unique<LocalHub>();
  signal_server::HubConfig config;
  config.relay_addr.reset();
  auto router = signal_server::hub_router(std::move(config), {}, hub->rt.context().get_executor());
  if (!router) return std::unexpected("hub: " + router.error());
  boost::asio::ip::tcp::acceptor acceptor(hub->rt.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  hub->url = fmt::format("ws://127.0.0.1:{}/ws", acceptor.local_endpoint().port());
  hub->rt.spawn_detached(net::serve_http(std::move(acceptor), router->router, signal_server::hub_server_options()));
  hub->rt.start();
  return hub;
}

// Two fresh peer certificates.
inline std::expected<std::pair<transport::LocalCert, transport::LocalCert>, std::string> peer_certs() {
  auto a = transport::self_signed_cert();
  auto b = transport::self_signed_cert();
  if (!a || !b) return std::unexpected("certificate: " + (a ? b.error() : a.error()));
  return std::pair{std::move(*a), std::move(*b)};
}

// What a session bench sets up before its runs: the hub, two peer certificates, and connect
// ladder timings that gather ICE candidates on loopback only.
struct SessionBench {
  std::unique_ptr<LocalHub> hub;
  std::pair<transport::LocalCert, transport::LocalCert> certs;
  agent::LadderTimings timings;
};

inline std::expected<SessionBench, std::string> start_session_bench() {
  loopback_session_env();
  auto hub = start_local_hub();
  if (!hub) return std::unexpected(hub.error());
  auto certs = peer_certs();
  if (!certs) return std::unexpected(certs.error());
  SessionBench out{std::move(*hub), std::move(*certs), {}};
  out.timings.quic.ice_local_addresses = {boost::asio::ip::make_address("127.0.0.1")};
  return out;
}

}  // namespace nilvo::bench
