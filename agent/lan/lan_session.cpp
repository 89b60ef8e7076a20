#include "agent/lan/lan_session.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "agent/base/deadline.hpp"
#include "agent/base/settings.hpp"
#include "agent/lan/lan_addresses.hpp"
#include "agent/lan/lan_datagram.hpp"
#include "agent/lan/lan_socket.hpp"
#include "core/crypto.hpp"
#include "core/userdirs.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/quic_link.hpp"
#include "transport/sasdh.hpp"
#include "transport/udp.hpp"

namespace nilvo::agent {

namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;
using namespace std::chrono_literals;
using asio::ip::address_v4;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Result = std::expected<SessionLink, std::string>;

constexpr auto kAdvertiseInterval = 500ms;
constexpr auto kListenSlice = 300ms;
constexpr auto kDialSlice = 500ms;
constexpr int kAnswerCount = 5;
constexpr auto kAnswerPause = 80ms;
constexpr auto kAcceptLimit = 15s;
constexpr auto kDialLimit = 5s;
constexpr std::size_t kRecvBuffer = 512;
constexpr std::uint8_t kOwnMinRev = 1;
constexpr std::uint8_t kOwnMaxRev = 1;

constexpr std::string_view kWeakCode =
    "LAN code is too weak \xE2\x80\x94 use a generated code or a 12-word phrase (it is the only secret "
    "protecting a LAN transfer)";
constexpr std::string_view kNoInterface = "no reachable LAN IPv4 interface for --lan discovery";

void progress(std::string line) { runtime::emit("lan", runtime::EventLevel::info, std::move(line)); }

std::string endpoint_text(const udp::endpoint& ep) {
  const auto port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A dotted-decimal IPv4 address and nothing else.
std::optional<address_v4> parse_ipv4(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return udp::endpoint(a, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!a || !port) return std::nullopt;
  return udp::endpoint(*a, *port);
}

template <class F>
void for_each_item(std::string_view list, F&& f) {
  for (;;) {
    const auto comma = list.find(',');
    f(core::trim_unicode_space(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

std::optional<address_v4> choose_lan_ipv4() {
  for (const auto& a : lan_local_addresses()) {
    if (a.is_v4()) return a.to_v4();
  }
  for (const auto& e : list_interfaces()) {
    if (e.usable && !e.is_virtual && e.addr.is_v4()) return e.addr.to_v4();
  }
  return std::nullopt;
}

bool incompatible(const LanDatagram& d) { return d.min_rev > kOwnMaxRev || d.max_rev == 0; }

LanDatagram own_datagram(std::uint8_t role, const LinkCert& cert, std::string advertise) {
  return LanDatagram{role, current_window(), kOwnMinRev, kOwnMaxRev, cert.fingerprint, std::move(advertise)};
}

asio::awaitable<LanKey> derive_key(std::string code) {
  auto job = [code = std::move(code)] { return lan_key_from_code(code); };
  co_return co_await runtime::run_blocking(std::move(job));
}

// One discovery socket with its key and clock; both roles' loops run on it.
struct Discovery {
  udp::socket socket;
  LanKey key{};
  Clock::time_point start{};
  bool version_mismatch = false;

  explicit Discovery(udp::socket s) : socket(std::move(s)) {}
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  ~Discovery() { core::secure_zero(key); }

  bool expired(Clock::duration limit) const { return runtime::now() - start > limit; }

  // Waits up to `slice` for one datagram and parses it; nothing on time-out, error (after a
  // pause of one slice), oversize or refusal.
  asio::awaitable<std::optional<LanDatagram>> receive(Clock::duration slice) {
    std::array<std::uint8_t, kRecvBuffer + 1> buf{};
    udp::endpoint from;
    boost::system::error_code ec;
    auto op = socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    auto got = co_await within(std::move(op), slice);
    if (got && ec) {
      // A failing socket would otherwise turn the loop into a busy spin.
      co_await sleep_for(slice);
      co_return std::nullopt;
    }
    if (!got || *got > kRecvBuffer) co_return std::nullopt;
    co_return lan_datagram_parse(key, std::span<const std::uint8_t>(buf.data(), *got), current_window());
  }

  // Sends to the discovery group; errors are ignored.
  asio::awaitable<void> send(const LanDatagram& d) {
    const auto bytes = lan_datagram_build(key, d);
    boost::system::error_code ec;
    auto op = socket.async_send_to(asio::buffer(bytes), lan_group_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }
};

asio::awaitable<std::expected<std::unique_ptr<Discovery>, std::string>> open_discovery(const address_v4& lan_ip,
                                                                                      const std::string& code) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = lan_multicast_socket(ex, lan_ip);
  if (!sock) co_return std::unexpected(sock.error());
  auto d = std::make_unique<Discovery>(std::move(*sock));
  d->key = co_await derive_key(code);
  d->start = runtime::now();
  co_return d;
}

// The SessionLink of a finished handshake.
Result finish(quic::Connection conn, quic::Endpoint endpoint, const std::string& code, const LinkCert& cert,
              const std::string& peer_fp, LanRole role) {
  auto sas = transport::lan_sas_code(conn, code, cert.fingerprint, peer_fp);
  if (!sas) return std::unexpected(sas.error());
  SessionLink out;
  out.peer_fingerprint = peer_fp;
  out.sas = std::move(*sas);
  out.ipv6 = ipv6_flag(conn.remote_endpoint().address());
  out.link = std::make_shared<transport::QuicLink>(std::move(conn), std::move(endpoint));
  out.role = role == LanRole::Listener ? 1 : 0;
  out.transport = 1;
  out.relayed = false;
  return out;
}

asio::awaitable<Result> listen_side(Clock::duration timeout, const std::string& code, const LinkCert& cert,
                                    const address_v4& lan_ip) {
  auto ex = co_await asio::this_coro::executor;
  auto qsock = lan_quic_socket(ex);
  if (!qsock) co_return std::unexpected(qsock.error());
  boost::system::error_code ec;
  const auto local = qsock->local_endpoint(ec);
  if (ec) co_return std::unexpected("LAN QUIC addr: " + lan_os_error_text(ec));

  const auto advertise =
      lan_advertise_text(lan_advertise_setting(), lan_local_addresses(), lan_ip, local.port());
  progress("[lan] receiver accepting on 0.0.0.0:" + std::to_string(local.port()) + "; advertising " + advertise);

  auto opened = co_await open_discovery(lan_ip, code);
  if (!opened) co_return std::unexpected(opened.error());
  auto& disc = **opened;

  std::string peer_fp;
  auto last_advert = disc.start - kAdvertiseInterval;
  for (;;) {
    if (disc.expired(timeout)) co_return std::unexpected(lan_timeout_text(LanRole::Listener, disc.version_mismatch));
    if (runtime::now() - last_advert >= kAdvertiseInterval) {
      const auto d = own_datagram(1, cert, advertise);
      co_await disc.send(d);
      last_advert = runtime::now();
    }
    auto d = co_await disc.receive(kListenSlice);
    if (!d || d->role != 0 || d->fingerprint.empty()) continue;
    if (incompatible(*d)) {
      disc.version_mismatch = true;
      continue;
    }
    peer_fp = std::move(d->fingerprint);
    break;
  }
  progress("[lan] peer found on " + lan_ip.to_string() + "; accepting a direct QUIC connection");

  auto server = quic::quic_server_config(cert, peer_fp);
  if (!server) co_return std::unexpected(server.error());
  if (auto ready = transport::prepare_adopted_udp_socket(*qsock); !ready) {
    co_return std::unexpected("LAN QUIC listen: " + ready.error().text);
  }
  auto packet_socket = quic::UdpPacketSocket::adopt(std::move(*qsock));
  // The first incoming connection is the answering peer's: its handshake failing (a certificate
  // other than the one it announced) ends the session at once.
  server->accept_before_handshake = true;
  auto endpoint = quic::Endpoint::create(packet_socket, std::move(*server));

  const auto fail = [&endpoint](std::string text) {
    endpoint.close();
    return Result(std::unexpected(std::move(text)));
  };
  const auto accept_deadline = runtime::now() + kAcceptLimit;
  auto accepted = co_await within(endpoint.accept(), kAcceptLimit);
  if (!accepted) co_return fail("LAN QUIC handshake timed out");
  if (!*accepted) co_return fail("LAN QUIC: endpoint closed before a connection");
  endpoint.set_server_config(std::nullopt);  // exactly one connection
  quic::Connection connection = std::move(**accepted);
  const auto left = std::max(Clock::duration::zero(), accept_deadline - runtime::now());
  auto shaken = co_await within(connection.handshake(), left);
  if (!shaken) co_return fail("LAN QUIC handshake timed out");
  if (!*shaken) co_return fail("LAN QUIC accept: " + shaken->error());
  co_return finish(std::move(connection), std::move(endpoint), code, cert, peer_fp, LanRole::Listener);
}

asio::awaitable<Result> dial_side(Clock::duration timeout, const std::string& code, const LinkCert& cert,
                                  const address_v4& lan_ip) {
  auto opened = co_await open_discovery(lan_ip, code);
  if (!opened) co_return std::unexpected(opened.error());
  auto& disc = **opened;

  std::string host_fp;
  std::vector<udp::endpoint> dial_list;
  for (;;) {
    if (disc.expired(timeout)) co_return std::unexpected(lan_timeout_text(LanRole::Dialer, disc.version_mismatch));
    auto d = co_await disc.receive(kDialSlice);
    if (!d || d->role != 1 || d->advertise.empty()) continue;
    if (incompatible(*d)) {
      disc.version_mismatch = true;
      continue;
    }
    dial_list = parse_lan_advertise(d->advertise);
    if (dial_list.empty()) continue;
    host_fp = std::move(d->fingerprint);
    break;
  }

  const auto answer = own_datagram(0, cert, "");
  for (int i = 0; i < kAnswerCount; ++i) {
    co_await disc.send(answer);
    co_await sleep_for(kAnswerPause);
  }

  auto ex = co_await asio::this_coro::executor;
  auto csock = transport::quic_endpoint_socket(ex, std::nullopt);
  if (!csock) co_return std::unexpected("LAN QUIC client: " + csock.error().text);
  auto endpoint = quic::Endpoint::create(quic::UdpPacketSocket::adopt(std::move(*csock)));

  std::string last_error;
  for (const auto& target : dial_list) {
    const auto where = endpoint_text(target);
    progress("[lan] host found on " + lan_ip.to_string() + "; dialing " + where + " (direct QUIC)");
    auto client = quic::quic_client_config(cert, host_fp);
    if (!client) {
      endpoint.close();
      co_return std::unexpected(client.error());
    }
    client->server_name = "nilvo";
    auto connected = co_await within(endpoint.connect(target, *client), kDialLimit);
    if (!connected) {
      last_error = where + ": handshake timed out";
      continue;
    }
    if (!*connected) {
      last_error = where + ": " + connected->error();
      continue;
    }
    co_return finish(std::move(**connected), std::move(endpoint), code, cert, host_fp, LanRole::Dialer);
  }
  endpoint.close();
  co_return std::unexpected("LAN QUIC: none of the host's advertised addresses connected (" + last_error + ")");
}

}  // namespace

std::string lan_advertise_text(const std::optional<std::string>& advertise_env,
                               const std::vector<asio::ip::address>& lan_addresses, const address_v4& chosen,
                               std::uint16_t port) {
  std::vector<address_v4> kept;
  const auto env_text = advertise_env ? core::trim_unicode_space(*advertise_env) : std::string_view{};
  if (!env_text.empty()) {
    for_each_item(env_text, [&](std::string_view item) {
      if (auto a = parse_ipv4(item)) kept.push_back(*a);
    });
  } else {
    for (const auto& a : lan_addresses) {
      if (a.is_v4()) kept.push_back(a.to_v4());
    }
  }
  const auto suffix = ":" + std::to_string(port);
  std::string out;
  for (const auto& a : kept) {
    const auto item = a.to_string() + suffix;
    const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + item.size();
    if (grown > kLanTextMax) break;  // the datagram carries at most 255 bytes
    if (!out.empty()) out += ',';
    out += item;
  }
  if (out.empty()) out = chosen.to_string() + suffix;
  return out;
}

std::vector<udp::endpoint> parse_lan_advertise(std::string_view advertise) {
  std::vector<udp::endpoint> out;
  for_each_item(advertise, [&](std::string_view item) {
    if (auto ep = parse_socket_address(item)) out.push_back(*ep);
  });
  return out;
}

std::string lan_timeout_text(LanRole role, bool version_mismatch) {
  std::string out = "LAN discovery timed out \xE2\x80\x94 ";
  if (version_mismatch) {
    out += "a peer is here but running a different nilvo version; both devices need a compatible version (update at ";
    out += kLanDownloadPage;
    out += ")";
  } else {
    out += role == LanRole::Listener ? "no peer answered on this network" : "no host found on this network";
  }
  return out;
}

asio::awaitable<Result> lan_session(std::chrono::milliseconds discovery_timeout, std::string code, LinkCert cert,
                                    LanRole role) {
  if (!lan_code_is_strong(code)) co_return std::unexpected(std::string(kWeakCode));
  const auto lan_ip = choose_lan_ipv4();
  if (!lan_ip) co_return std::unexpected(std::string(kNoInterface));
  if (role == LanRole::Listener) co_return co_await listen_side(discovery_timeout, code, cert, *lan_ip);
  co_return co_await dial_side(discovery_timeout, code, cert, *lan_ip);
}

}  // namespace nilvo::agent
