/*
 * Dials TLS connections for the sending side of a link. A direct dial goes through TCP, tuning,
 * TLS and then the link preamble; a relayed one puts a plain-text relay preamble before the
 * handshake and runs under a time limit. dial_https_link opens the control connection by the same
 * steps and packs it, with the dial settings, into an HttpsLink, which later calls back here for
 * its data connections. https_lane_task stops after the handshake and parks the connection in the
 * WarmPool, whose entries and dial count share one mutex.
 */
#include "transport/https_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <set>
#include <sstream>

#include "core/env.hpp"

namespace nilvo::transport {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string addr_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;  // "[v6]:port" or "v4:port"
  return os.str();
}

}  // namespace

// Missing, empty, unparsable and too large text all give 0, which is plain round robin: "8" gives
// 8, but "9" gives 0 and is not cut down to 8.
unsigned parse_lane0_boost(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  auto v = core::env::parse_u64(*text);
  if (!v || *v > 8) return 0;
  return static_cast<unsigned>(*v);
}

// One round has n + b turns, of which lane 0 gets b + 1 and the other lanes one each. With n = 2
// and b = 2, c = 0, 1, 2, 3 gives lanes 0, 0, 0, 1. n + b must not be 0; choose_lane returns early
// when there are no interfaces.
std::size_t lane_position(std::uint64_t c, std::size_t n, unsigned b) {
  const std::uint64_t r = c % (n + b);
  return r < b ? 0 : static_cast<std::size_t>(r - b);
}

// Stops right after the handshake because a pooled connection gets its slot only when a stream
// takes it, so the preamble is left to the caller.
asio::awaitable<std::expected<TlsStream, std::string>> connect_data_tls(
    tcp::endpoint dial_addr, TlsConfigPtr tls_config, std::string server_name,
    std::optional<EgressInterface> iface, bool secondary) {
  auto sock = co_await tcp_connect_pinned(dial_addr, std::move(iface));
  if (!sock)
    co_return std::unexpected("https connect " + addr_text(dial_addr) + ": " + sock.error().text);
  tune_tcp_socket(*sock, secondary);
  watch_tcp_peer(*sock);
  auto tls = co_await tls_connect(std::move(*sock), std::move(tls_config), std::move(server_name));
  if (!tls) co_return std::unexpected("https tls: " + tls.error());
  co_return std::move(*tls);
}

asio::awaitable<std::expected<TlsStream, std::string>> dial_data_connection(DataConnRequest req) {
  auto s = co_await connect_data_tls(req.dial_addr, req.tls_config, req.server_name, req.iface,
                                     req.secondary);
  if (!s) co_return std::unexpected(std::move(s.error()));
  const auto bytes = LinkPreamble{req.kind, req.slot, req.token}.encode();
  if (auto ok = co_await write_all(*s, std::span<const std::uint8_t>(bytes)); !ok)
    co_return std::unexpected("https preamble: " + ok.error().text);
  if (auto ok = co_await flush(*s); !ok) co_return std::unexpected("https flush: " + ok.error().text);
  co_return std::move(*s);
}

asio::awaitable<std::expected<tcp::socket, std::string>> relay_connect(
    tcp::endpoint relay, RelayRole role, const SessionToken& token,
    std::string_view connect_prefix, std::string_view preamble_prefix, bool small_send_buffer) {
  auto sock = co_await tcp_connect_pinned(relay, std::nullopt);
  if (!sock)
    co_return std::unexpected(std::string(connect_prefix) + addr_text(relay) + ": " +
                              sock.error().text);
  tune_tcp_socket(*sock, small_send_buffer);
  const RelayPreamble rp{role, token};
  if (auto ok = co_await write_relay_preamble(*sock, rp); !ok)
    co_return std::unexpected(std::string(preamble_prefix) + ok.error().text);
  co_return std::move(*sock);
}

namespace {

// Steps 1-6 of a relayed connection (no time limit of their own).
asio::awaitable<std::expected<TlsStream, std::string>> relayed_steps(
    tcp::endpoint relay, TlsConfigPtr cfg, std::string server_name, SessionToken token,
    LinkPreamble pre, bool secondary) {
  // An awaitable runs only once it is awaited, so the parameters are taken by value: the frame
  // owns the token that relay_connect sees by reference.
  auto sock = co_await relay_connect(relay, RelayRole::Dialer, token, "https relay connect ",
                                     "https relay preamble: ", secondary);
  if (!sock) co_return std::unexpected(std::move(sock.error()));
  auto tls = co_await tls_connect(std::move(*sock), std::move(cfg), std::move(server_name));
  if (!tls) co_return std::unexpected("https relay tls: " + tls.error());
  const auto bytes = pre.encode();
  if (auto ok = co_await write_all(*tls, std::span<const std::uint8_t>(bytes)); !ok)
    co_return std::unexpected("https relay stream preamble: " + ok.error().text);
  if (auto ok = co_await flush(*tls); !ok)
    co_return std::unexpected("https relay stream flush: " + ok.error().text);
  co_return std::move(*tls);
}

// Races op against a timer and cancels the loser. op has not started when it is passed in, so the
// limit covers the TCP connect too. An error returned by op is a normal completion and ends the
// race at once. Whichever step was slow, a timeout gives the same no-partner text.
asio::awaitable<std::expected<TlsStream, std::string>> with_limit(
    asio::awaitable<std::expected<TlsStream, std::string>> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::unexpected(std::string(kRelayNoPartnerText));
  co_return std::move(std::get<0>(r));
}

}  // namespace

asio::awaitable<std::expected<TlsStream, std::string>> dial_relayed_data_connection(
    DataConnRequest req, std::chrono::milliseconds limit) {
  const LinkPreamble pre{req.kind, req.slot, req.token};
  auto steps = relayed_steps(req.dial_addr, req.tls_config, req.server_name, req.token, pre, req.secondary);
  co_return co_await with_limit(std::move(steps), limit);
}

asio::awaitable<void> https_lane_task(std::optional<EgressInterface> iface,
                                      std::optional<std::string> label, bool secondary,
                                      tcp::endpoint dial_addr, std::string server_name,
                                      TlsConfigPtr tls_config, std::shared_ptr<WarmPool> pool) {
  // However the dial ends (an abort included), it no longer counts as under way.
  struct Landed {
    WarmPool& pool;
    bool counted = false;
    void count() {
      // On the normal path this runs twice, once in the body and once in the destructor; the flag
      // stops a second decrement.
      if (counted) return;
      counted = true;
      if (pool.dialing > 0) --pool.dialing;
    }
    ~Landed() {
      std::lock_guard lock(pool.mutex);
      count();
    }
  } landed{*pool};
  auto s = co_await connect_data_tls(dial_addr, std::move(tls_config), std::move(server_name),
                                     std::move(iface), secondary);
  // The count drops and the entry goes in under one lock, so top_up_warm_pool sees this connection
  // as dialing or as pooled, not as both or neither. lock is declared after landed and so released
  // first; the other way round, ~Landed would lock a mutex this thread already holds.
  std::lock_guard lock(pool->mutex);
  landed.count();
  if (!s) co_return;
  if (pool->entries.size() < kWarmPoolCapacity)
    pool->entries.push_back(
        WarmConnection{std::move(label), std::chrono::steady_clock::now(), std::move(*s)});
}

asio::awaitable<std::expected<std::shared_ptr<HttpsLink>, std::string>> dial_https_link(
    HttpsDialInput input, const LocalCert& local, std::chrono::milliseconds relay_limit) {
  auto cfg = tls_client_config(local, input.peer_fingerprint);
  if (!cfg) co_return std::unexpected(std::move(cfg.error()));
  co_return co_await dial_https_link(std::move(input), std::move(*cfg), relay_limit);
}

asio::awaitable<std::expected<std::shared_ptr<HttpsLink>, std::string>> dial_https_link(
    HttpsDialInput input, TlsConfigPtr cfg, std::chrono::milliseconds relay_limit) {
  const std::string server_name(kHttpsServerName);
  std::optional<TlsStream> stream;
  if (!input.via_relay) {
    // The control connection uses the first interface, lane 0, or none if the list is empty. Kind
    // bi with slot 0 marks it as control.
    std::optional<EgressInterface> first;
    if (!input.interfaces.empty()) first = input.interfaces.front();
    DataConnRequest req{input.target, cfg, server_name, input.token, first, false,
                        kPreambleKindBi, 0};
    auto s = co_await dial_data_connection(std::move(req));
    if (!s) co_return std::unexpected(std::move(s.error()));
    stream.emplace(std::move(*s));
  } else {
    const auto pre = LinkPreamble::control(input.token);
    auto steps = relayed_steps(input.target, cfg, server_name, input.token, pre, false);
    auto s = co_await with_limit(std::move(steps), relay_limit);
    if (!s) co_return std::unexpected(std::move(s.error()));
    stream.emplace(std::move(*s));
  }

  // Has to come before the stream is moved into the control pair below, as does get_executor.
  auto km = export_sas_keying_material(*stream);
  if (!km) co_return std::unexpected(std::string("export keying material failed"));

  HttpsLinkParts p;
  p.role = LinkRole::Dialer;
  p.fingerprint = input.peer_fingerprint;
  p.token = input.token;
  p.relayed = input.via_relay;
  // Over a relay the target is the relay's address, not the peer's, so peer_addr stays unset.
  if (!input.via_relay) p.peer_addr = input.target;
  p.keying_material = *km;
  p.executor = stream->get_executor();
  std::set<std::string> seen;
  for (const auto& i : input.interfaces) {
    auto label = i.label();
    // Interfaces with the same label share one counter: labels a, b, a give two entries in lanes,
    // while dialer.interfaces keeps all three, and lane numbers index that longer list.
    if (seen.insert(label).second) p.lanes.push_back(SubflowCounter{label});
  }
  p.control_pair = split_tls_stream(std::move(*stream));
  p.dialer.interfaces = std::move(input.interfaces);
  p.dialer.dial_addr = input.target;
  p.dialer.server_name = server_name;
  p.dialer.tls_config = std::move(cfg);
  co_return std::make_shared<HttpsLink>(std::move(p));
}

}  // namespace nilvo::transport
