#include "agent/session/quic_connect.hpp"

#include "agent/base/conn_env.hpp"
#include "agent/base/deadline.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/base/settings.hpp"
#include "agent/session/link_tasks.hpp"
#include "agent/session/usable_interfaces.hpp"
#include "nat/connect.hpp"
#include "runtime/task.hpp"
#include "transport/bonded.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/quic_link.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

// GCC 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly
// when both are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nilvo::agent {

namespace asio = boost::asio;
namespace quic = transport::quic;
using asio::ip::udp;

namespace {

// IPv6 dual-stack on [::]:port first, else IPv4 on 0.0.0.0:port.
std::optional<udp::socket> bind_udp_wildcard(const asio::any_io_executor& ex, std::uint16_t port) {
  boost::system::error_code ec;
  udp::socket v6(ex);
  v6.open(udp::v6(), ec);
  if (!ec) v6.set_option(asio::ip::v6_only(false), ec);
  if (!ec) v6.bind(udp::endpoint(udp::v6(), port), ec);
  if (!ec) return std::optional<udp::socket>(std::move(v6));
  boost::system::error_code ignored;
  v6.close(ignored);
  udp::socket v4(ex);
  ec.clear();
  v4.open(udp::v4(), ec);
  if (!ec) v4.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) return std::nullopt;
  return std::optional<udp::socket>(std::move(v4));
}

std::vector<nat::TurnServer> ice_servers(const JoinedRoom& joined, const ConnConfig& config) {
  std::vector<nat::TurnServer> out;
  auto hub_turn = joined.client.turn_config();
  if (hub_turn && !hub_turn->urls.empty()) {
    for (const auto& url : hub_turn->urls) {
      out.push_back(nat::TurnServer{url, hub_turn->username, hub_turn->credential});
    }
    return out;
  }
  for (const auto& t : config.turn_servers) out.push_back(nat::TurnServer{t.url, t.username, t.credential});
  return out;
}

std::string first_subflow_label(const nat::ConnectOutcome& outcome, const udp::endpoint& target) {
  if (outcome.local_addr && !outcome.local_addr->address().is_unspecified()) {
    return outcome.local_addr->address().to_string();
  }
  if (auto ip = local_ip_toward(target)) return ip->to_string();
  return "subflow0";
}

}  // namespace

asio::awaitable<std::expected<SessionLink, std::string>> quic_connect(JoinedRoom joined,
                                                                      ConnConfig config,
                                                                      const LinkCert& cert,
                                                                      PhaseBlock phase,
                                                                      std::uint8_t role,
                                                                      QuicConnectTimings timings) {
  using Result = std::expected<SessionLink, std::string>;
  auto ex = co_await asio::this_coro::executor;
  const bool upgrade = direct_upgrade_allowed();
  const bool mc_dial = config.multiconnect && !config.relay && role == 0;
  const bool mc_accept = config.multiconnect && !config.relay && role == 1;
  const bool upgrade_dial = upgrade && !config.relay && !config.multiconnect && role == 0;
  const bool upgrade_accept = upgrade && !config.relay && !config.multiconnect && role == 1;

  std::vector<BondInterface> interfaces;
  std::uint8_t path_count = 0;
  if (mc_dial) {
    interfaces = usable_interfaces(config.interfaces);
    path_count = static_cast<std::uint8_t>(std::min<std::size_t>(interfaces.size(), 255));
  } else if (upgrade_dial) {
    path_count = 1;
  }

  std::optional<udp::socket> mc_socket;
  std::uint16_t mc_port = 0;
  if (mc_accept || upgrade_accept) {
    mc_socket = bind_udp_wildcard(ex, mc_udp_port_from_env());
    if (mc_socket) {
      boost::system::error_code ec;
      auto local = mc_socket->local_endpoint(ec);
      if (!ec) mc_port = local.port();
    }
  }

  auto servers = ice_servers(joined, config);
  nat::ConnectParams params{
      .signal = std::move(joined.client),
      .ice_timeout = timings.ice_timeout,
      .fingerprint = cert.fingerprint,
      .stun_url = stun_url_from_env(),
      .turn_servers = std::move(servers),
      .sas_context = nat::SasContext{phase.phase, phase.epoch, phase.peer_commit},
      .mc_udp_port = mc_port,
      .mc_paths = path_count,
      .role = role == 1 ? signal::Role::Receiver : signal::Role::Sender,
      .relay_only = config.relay,
      .relay_fallback = !config.no_fallback,
      .force_turn = config.force_turn,
      .require_verify = this_side_requires_verify(),
      .mobile = config.mobile,
      .ice_local_addresses = timings.ice_local_addresses,
  };
  auto connecting = nat::connect(std::move(params));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Result(std::unexpected(std::move(connected.error())));
  nat::ConnectOutcome outcome = std::move(*connected);

  auto path_socket = nat::make_packet_socket(ex, outcome.path);
  quic::Endpoint endpoint;
  quic::Connection connection;
  if (role == 1) {
    auto server = quic::quic_server_config(cert, outcome.peer_fingerprint);
    if (!server) co_return Result(std::unexpected(std::move(server.error())));
    endpoint = quic::Endpoint::create(path_socket, std::move(*server));
    // The engine hands out a connection once its handshake has completed, so the dial wait
    // and the handshake wait run back to back under their two limits.
    auto accepting = endpoint.accept();
    auto got = co_await within(std::move(accepting), timings.accept_limit + timings.handshake_limit);
    if (!got) {
      co_return Result(std::unexpected(std::string(
          "quic: timed out waiting for the peer to dial (it may have failed its own connect)")));
    }
    if (!*got) {
      if (got->error() == "endpoint closed") co_return Result(std::unexpected(std::string("quic: no incoming")));
      co_return Result(std::unexpected("quic accept: " + got->error()));
    }
    connection = std::move(**got);
  } else {
    endpoint = quic::Endpoint::create(path_socket);
    auto client = quic::quic_client_config(cert, outcome.peer_fingerprint);
    if (!client) co_return Result(std::unexpected(std::move(client.error())));
    client->server_name = "nilvo";
    // connect() keeps references to its arguments until it completes: both are locals.
    const udp::endpoint peer = nat::packet_socket_peer_addr();
    auto dialing = endpoint.connect(peer, *client);
    auto got = co_await std::move(dialing);
    if (!got) co_return Result(std::unexpected("quic dial: " + got.error()));
    connection = std::move(*got);
  }
  runtime::spawn_detached(ex, link_watcher(path_socket, connection));

  transport::LinkPtr link;
  const bool direct = !outcome.relayed && outcome.peer_addr.has_value();
  if (direct && (mc_dial || upgrade_dial) && outcome.peer_mc_udp_port != 0) {
    udp::endpoint target(outcome.peer_addr->address(), outcome.peer_mc_udp_port);
    std::string label = first_subflow_label(outcome, target);
    auto bonded = transport::bonded_dialer({connection}, {endpoint}, {std::move(label)});
    SubflowDialArgs args;
    args.upgrade_dial = upgrade_dial;
    args.target = target;
    args.cert = cert;
    args.peer_fingerprint = outcome.peer_fingerprint;
    args.interfaces = mc_dial ? interfaces : std::vector<BondInterface>{};
    args.path_count = path_count;
    args.bonded = bonded;
    args.primary = connection;
    runtime::spawn_detached(ex, subflow_dial_task(std::move(args)));
    if (mc_dial) {
      const auto deadline = std::chrono::steady_clock::now() + timings.lane_wait;
      while (bonded->lane_count() < 2 && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(std::chrono::milliseconds(25));
      }
    }
    link = bonded;
  } else if (direct && (mc_accept || upgrade_accept) && outcome.peer_mc_paths != 0 && mc_socket) {
    auto server = quic::quic_server_config(cert, outcome.peer_fingerprint);
    if (!server) {
      boost::system::error_code ignored;
      mc_socket->close(ignored);
      connection.close(0, std::string_view(""));
      co_return Result(std::unexpected(std::move(server.error())));
    }
    auto extra = quic::Endpoint::create(quic::UdpPacketSocket::adopt(std::move(*mc_socket)),
                                        std::move(*server));
    mc_socket.reset();
    auto bonded = transport::bonded_listener(ex, {connection}, {endpoint});
    SubflowAcceptArgs args;
    args.endpoint = extra;
    args.count = std::min<std::size_t>(outcome.peer_mc_paths, 16);
    args.upgrade_accept = upgrade_accept;
    args.bonded = bonded;
    args.primary = connection;
    runtime::spawn_detached(ex, subflow_accept_task(std::move(args)));
    link = bonded;
  } else {
    link = std::make_shared<transport::QuicLink>(connection, endpoint);
  }
  if (mc_socket) {
    boost::system::error_code ignored;
    mc_socket->close(ignored);
  }
  if (outcome.sas.empty()) {
    link->close(0, std::span<const std::uint8_t>{});
    co_return Result(std::unexpected(std::string("internal: QUIC connect produced no committed SAS")));
  }

  SessionLink out;
  out.peer_fingerprint = outcome.peer_fingerprint;
  out.sas = outcome.sas;
  out.peer_identity = outcome.peer_identity;
  out.link = std::move(link);
  if (outcome.throttled) out.relay_limited = outcome.throttled;
  out.role = role;
  out.relayed = outcome.relayed;
  out.turn = outcome.via_turn;
  out.multiconnect = config.multiconnect;
  out.peer_requires_verify = outcome.peer_require_verify;
  out.peer_mobile = outcome.peer_mobile;
  out.transport = 1;
  std::optional<asio::ip::address> peer_ip;
  if (!outcome.relayed && outcome.peer_addr) peer_ip = outcome.peer_addr->address();
  out.ipv6 = ipv6_flag(peer_ip);
  co_return Result(std::move(out));
}

}  // namespace nilvo::agent
