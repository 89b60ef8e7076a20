#include "agent/session/quic_connect.hpp"

#include "agent/base/conn_env.hpp"
#include "agent/base/deadline.hpp"
#include "agent/base/listen_port.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/base/settings.hpp"
#include "agent/session/link_tasks.hpp"
#include "agent/session/usable_interfaces.hpp"
#include "nat/connect.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "transport/bonded.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/quic_link.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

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

// Which extra subflows this side dials or accepts, from the room's settings and its role.
struct SubflowPlan {
  bool mc_dial = false;
  bool mc_accept = false;
  bool upgrade_dial = false;
  bool upgrade_accept = false;
  std::vector<BondInterface> interfaces;
  std::uint8_t path_count = 0;  // announced to the peer: the subflows this side will dial
  std::optional<udp::socket> accept_socket;  // the port the peer's extra subflows dial
  std::uint16_t accept_port = 0;
};

SubflowPlan plan_subflows(const asio::any_io_executor& ex, const ConnConfig& config, std::uint8_t role) {
  SubflowPlan plan;
  const bool upgrade = direct_upgrade_allowed();
  plan.mc_dial = config.multiconnect && !config.relay && role == 0;
  plan.mc_accept = config.multiconnect && !config.relay && role == 1;
  plan.upgrade_dial = upgrade && !config.relay && !config.multiconnect && role == 0;
  plan.upgrade_accept = upgrade && !config.relay && !config.multiconnect && role == 1;
  if (plan.mc_dial) {
    plan.interfaces = usable_interfaces(config.interfaces);
    plan.path_count = static_cast<std::uint8_t>(std::min<std::size_t>(plan.interfaces.size(), 255));
  } else if (plan.upgrade_dial) {
    plan.path_count = upgrade_lanes_from_env();
  }
  if (plan.mc_accept || plan.upgrade_accept) {
    plan.accept_socket = bind_listening_port(mc_udp_port_from_env(), [&](std::uint16_t port) { return bind_udp_wildcard(ex, port); });
    if (plan.accept_socket) {
      boost::system::error_code ec;
      auto local = plan.accept_socket->local_endpoint(ec);
      if (!ec) plan.accept_port = local.port();
    }
  }
  return plan;
}

void close_accept_socket(SubflowPlan& plan) {
  if (!plan.accept_socket) return;
  boost::system::error_code ignored;
  plan.accept_socket->close(ignored);
  plan.accept_socket.reset();
}

struct QuicHandshake {
  quic::Endpoint endpoint;
  quic::Connection connection;
};

// The receiver accepts, the sender dials, TLS pinned to the peer's fingerprint.
asio::awaitable<std::expected<QuicHandshake, std::string>> quic_handshake(
    std::shared_ptr<quic::PacketSocket> path_socket, const LinkCert& cert,
    const std::string& peer_fingerprint, std::uint8_t role, const QuicConnectTimings& timings) {
  using Result = std::expected<QuicHandshake, std::string>;
  QuicHandshake out;
  if (role == 1) {
    auto server = quic::quic_server_config(cert, peer_fingerprint);
    if (!server) co_return Result(std::unexpected(std::move(server.error())));
    // The peer's connection is taken when it arrives, so that a handshake it fails is told
    // apart from a peer that never dialled.
    server->accept_before_handshake = true;
    out.endpoint = quic::Endpoint::create(path_socket, std::move(*server));
    auto accepting = out.endpoint.accept();
    auto got = co_await within(std::move(accepting), timings.accept_limit);
    if (!got) {
      co_return Result(std::unexpected(std::string(
          "quic: timed out waiting for the peer to dial (it may have failed its own connect)")));
    }
    if (!*got) co_return Result(std::unexpected(std::string("quic: no incoming")));
    out.connection = std::move(**got);
    auto shaking = out.connection.handshake();
    auto shaken = co_await within(std::move(shaking), timings.handshake_limit);
    if (!shaken) co_return Result(std::unexpected(std::string("quic: the peer's handshake timed out")));
    if (!*shaken) co_return Result(std::unexpected("quic accept: " + shaken->error()));
    co_return Result(std::move(out));
  }
  out.endpoint = quic::Endpoint::create(path_socket);
  auto client = quic::quic_client_config(cert, peer_fingerprint);
  if (!client) co_return Result(std::unexpected(std::move(client.error())));
  client->server_name = "nilvo";
  // connect() keeps references to its arguments until it completes: both are locals.
  const udp::endpoint peer = nat::packet_socket_peer_addr();
  auto dialing = out.endpoint.connect(peer, *client);
  auto got = co_await std::move(dialing);
  if (!got) co_return Result(std::unexpected("quic dial: " + got.error()));
  out.connection = std::move(*got);
  co_return Result(std::move(out));
}

// The link over the first connection: a bond that grows extra subflows in the background where
// the path is direct and both sides agreed on them, else the single QUIC link.
asio::awaitable<std::expected<transport::LinkPtr, std::string>> link_with_subflows(
    const asio::any_io_executor& ex, SubflowPlan& plan, const nat::ConnectOutcome& outcome,
    QuicHandshake handshake, const LinkCert& cert, const QuicConnectTimings& timings) {
  using Result = std::expected<transport::LinkPtr, std::string>;
  auto& [endpoint, connection] = handshake;
  const bool direct = !outcome.relayed && outcome.peer_addr.has_value();
  if (direct && (plan.mc_dial || plan.upgrade_dial) && outcome.peer_mc_udp_port != 0) {
    udp::endpoint target(outcome.peer_addr->address(), outcome.peer_mc_udp_port);
    std::string label = first_subflow_label(outcome, target);
    auto bonded = transport::bonded_dialer({connection}, {endpoint}, {std::move(label)});
    SubflowDialArgs args;
    args.upgrade_dial = plan.upgrade_dial;
    args.target = target;
    args.cert = cert;
    args.peer_fingerprint = outcome.peer_fingerprint;
    args.interfaces = plan.mc_dial ? plan.interfaces : std::vector<BondInterface>{};
    args.path_count = plan.path_count;
    args.bonded = bonded;
    args.primary = connection;
    runtime::spawn_detached(ex, subflow_dial_task(std::move(args)));
    if (plan.mc_dial) {
      const auto deadline = runtime::now() + timings.lane_wait;
      while (bonded->lane_count() < 2 && runtime::now() < deadline) {
        co_await sleep_for(std::chrono::milliseconds(25));
      }
    }
    co_return Result(transport::LinkPtr(bonded));
  }
  if (direct && (plan.mc_accept || plan.upgrade_accept) && outcome.peer_mc_paths != 0 && plan.accept_socket) {
    auto server = quic::quic_server_config(cert, outcome.peer_fingerprint);
    if (!server) {
      close_accept_socket(plan);
      connection.close(0, std::string_view(""));
      co_return Result(std::unexpected(std::move(server.error())));
    }
    auto extra = quic::Endpoint::create(quic::UdpPacketSocket::adopt(std::move(*plan.accept_socket)),
                                        std::move(*server));
    plan.accept_socket.reset();
    auto bonded = transport::bonded_listener(ex, {connection}, {endpoint});
    SubflowAcceptArgs args;
    args.endpoint = extra;
    args.count = std::min<std::size_t>(outcome.peer_mc_paths, 16);
    args.upgrade_accept = plan.upgrade_accept;
    args.bonded = bonded;
    args.primary = connection;
    runtime::spawn_detached(ex, subflow_accept_task(std::move(args)));
    co_return Result(transport::LinkPtr(bonded));
  }
  co_return Result(std::make_shared<transport::QuicLink>(connection, endpoint));
}

SessionLink session_link_from(const nat::ConnectOutcome& outcome, transport::LinkPtr link,
                              const ConnConfig& config, std::uint8_t role) {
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
  if (peer_ip) out.path_peer_ip = peer_ip->to_string();
  if (!outcome.relayed && outcome.local_addr && !outcome.local_addr->address().is_unspecified())
    out.path_local_ip = outcome.local_addr->address().to_string();
  return out;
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
  SubflowPlan plan = plan_subflows(ex, config, role);

  auto servers = ice_servers(joined, config);
  HubView hub = hub_view_of(joined.client);
  nat::ConnectParams params{
      .signal = std::move(joined.client),
      .ice_timeout = timings.ice_timeout,
      .fingerprint = cert.fingerprint,
      .stun_url = stun_url_from_env(),
      .turn_servers = std::move(servers),
      .sas_context = nat::SasContext{phase.phase, phase.epoch, phase.peer_commit, phase.offer, phase.judge},
      .mc_udp_port = plan.accept_port,
      .mc_paths = plan.path_count,
      .role = role == 1 ? signal::Role::Receiver : signal::Role::Sender,
      .relay_only = config.relay,
      .relay_fallback = !config.no_fallback,
      .force_turn = config.force_turn,
      .off_relays = config.off_relays,
      .require_verify = this_side_requires_verify(),
      .mobile = config.mobile,
      .ice_local_addresses = timings.ice_local_addresses,
  };
  auto connecting = nat::connect(std::move(params));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Result(std::unexpected(std::move(connected.error())));
  nat::ConnectOutcome outcome = std::move(*connected);

  auto path_socket = nat::make_packet_socket(ex, outcome.path);
  auto handshaking = quic_handshake(path_socket, cert, outcome.peer_fingerprint, role, timings);
  auto handshake = co_await std::move(handshaking);
  if (!handshake) co_return Result(std::unexpected(std::move(handshake.error())));
  runtime::spawn_detached(ex, link_watcher(path_socket, handshake->connection));

  auto linking = link_with_subflows(ex, plan, outcome, std::move(*handshake), cert, timings);
  auto link = co_await std::move(linking);
  close_accept_socket(plan);
  if (!link) co_return Result(std::unexpected(std::move(link.error())));
  if (outcome.sas.empty()) {
    (*link)->close(0, std::span<const std::uint8_t>{});
    co_return Result(std::unexpected(std::string("internal: QUIC connect produced no committed SAS")));
  }
  SessionLink session = session_link_from(outcome, std::move(*link), config, role);
  session.hub = std::move(hub);
  co_return Result(std::move(session));
}

}  // namespace nilvo::agent
