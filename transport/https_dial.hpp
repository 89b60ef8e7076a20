#pragma once
// The dialing side of an HTTPS link: the control dial that builds the dialer's link (direct or
// through the hub's TCP relay), the dials of its data connections, lane choice over bonded
// interfaces and the warm pool of connections dialed ahead of need.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/https_link.hpp"

namespace nilvo::transport {

// TLS server name the dialer sends on every connection.
inline constexpr std::string_view kHttpsServerName = "nilvo";
inline constexpr auto kRelayDialLimit = std::chrono::seconds(30);
inline constexpr std::string_view kRelayNoPartnerText =
    "https relay: no partner connection (peer not parked at the relay)";

struct DataConnRequest {
  asio::ip::tcp::endpoint dial_addr;
  TlsConfigPtr tls_config;
  std::string server_name;
  SessionToken token{};
  std::optional<EgressInterface> iface;
  bool secondary = false;
  std::uint8_t kind = kPreambleKindBi;
  std::uint16_t slot = 0;
};

// TCP (pinned when an interface of the target's family is given), tuning, TLS client handshake;
// nothing written. Errors: "https connect <addr>: <error>", "https tls: <error>".
asio::awaitable<std::expected<TlsStream, std::string>> connect_data_tls(
    asio::ip::tcp::endpoint dial_addr, TlsConfigPtr tls_config, std::string server_name,
    std::optional<EgressInterface> iface, bool secondary);

// connect_data_tls, then the link preamble written and flushed ("https preamble: ",
// "https flush: ").
asio::awaitable<std::expected<TlsStream, std::string>> dial_data_connection(DataConnRequest req);

// The same through the relay (the request's secondary flag tunes the relay connection as it
// does a direct one), under one 30 s limit ("https relay connect <addr>: ",
// "https relay preamble: ", "https relay tls: ", "https relay stream preamble: ",
// "https relay stream flush: ", or kRelayNoPartnerText). `limit` is for tests.
asio::awaitable<std::expected<TlsStream, std::string>> dial_relayed_data_connection(
    DataConnRequest req, std::chrono::milliseconds limit = kRelayDialLimit);

// NILVO_LANE0_BOOST's rule: 0..8, anything else 0 (read once per process by lane0_boost(),
// transport/settings.hpp).
unsigned parse_lane0_boost(const std::optional<std::string>& text);
// Interface position for round-robin counter value c over n interfaces with boost b.
std::size_t lane_position(std::uint64_t c, std::size_t n, unsigned b);

// Body of one background dial: a fresh connection into the pool (at most 32 kept).
asio::awaitable<void> https_lane_task(std::optional<EgressInterface> iface,
                                      std::optional<std::string> label, bool secondary,
                                      asio::ip::tcp::endpoint dial_addr, std::string server_name,
                                      TlsConfigPtr tls_config, std::shared_ptr<WarmPool> pool);

struct HttpsDialInput {
  std::vector<EgressInterface> interfaces;
  SessionToken token{};
  std::string peer_fingerprint;
  asio::ip::tcp::endpoint target;
  bool via_relay = false;
};

// The sending side's start of an HTTPS link. `local` is this peer's certificate.
asio::awaitable<std::expected<std::shared_ptr<HttpsLink>, std::string>> dial_https_link(
    HttpsDialInput input, const LocalCert& local,
    std::chrono::milliseconds relay_limit = kRelayDialLimit);

// The same with a prepared TLS client configuration.
asio::awaitable<std::expected<std::shared_ptr<HttpsLink>, std::string>> dial_https_link(
    HttpsDialInput input, TlsConfigPtr client_config,
    std::chrono::milliseconds relay_limit = kRelayDialLimit);

// Connects plain TCP to the relay and writes the 38-byte relay preamble; the socket is tuned
// first, with the small send buffer of a secondary lane when `small_send_buffer` is set.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> relay_connect(
    asio::ip::tcp::endpoint relay, RelayRole role, const SessionToken& token,
    std::string_view connect_prefix, std::string_view preamble_prefix, bool small_send_buffer);

}  // namespace nilvo::transport
