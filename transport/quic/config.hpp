#pragma once
// QUIC configurations: the transport settings of peer links and the TLS side of servers and
// clients (GnuTLS, applying the same TlsPolicy as the TCP links).
//
// What the QUIC library (ngtcp2 1.11) cannot do with these settings is listed beside them:
// `initial_window` is informative only (the library fixes each controller's initial window); the
// path-MTU search probes the sizes of pmtud_probe_sizes() up to `upper_bound` (a loopback path,
// whose size the kernel tells without probing, sends packets of min(`upper_bound`, the route's
// size, `max_udp_payload`) at once), while the discovery interval, black-hole cooldown,
// acknowledgement-frequency request, crypto buffer size and loss/persistent-congestion thresholds
// are the library's own (its fixed values equal ours except for the discovery and
// acknowledgement-frequency knobs). `Bbr3` runs on the library's BBR (its BBR v2): ngtcp2.h offers
// no controller interface, only the `cc_algo` choice among Reno, CUBIC and BBR.
// The library's CUBIC (0.12 at least) never grows its window past 2.89 x (highest delivery rate
// x smallest RTT ever seen), so a path whose RTT often runs well above its minimum (scheduling
// delays on a busy host) keeps one connection below what the CPU could carry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/cert.hpp"
#include "transport/tls_policy.hpp"

namespace nilvo::transport::quic {

enum class CongestionControl : std::uint8_t { Cubic, Bbr, Bbr3 };

struct MtuDiscovery {
  std::uint16_t upper_bound = 1452;
  std::chrono::seconds interval{600};
  std::chrono::seconds black_hole_cooldown{60};
  std::uint16_t minimum_change = 20;
};

struct AckFrequency {
  std::uint64_t ack_eliciting_threshold = 10;
  std::uint64_t reordering_threshold = 2;
  std::optional<std::chrono::milliseconds> max_ack_delay;  // unset: the peer's own
};

struct TransportConfig {
  std::chrono::milliseconds max_idle_timeout{60000};
  std::chrono::milliseconds keep_alive_interval{10000};
  std::uint64_t max_concurrent_bidi_streams = 36;
  std::uint64_t max_concurrent_uni_streams = 16;
  std::uint64_t stream_receive_window = 16u << 20;
  std::uint64_t receive_window = 64u << 20;
  std::uint64_t send_window = 64u << 20;  // bytes buffered for sending over all streams
  bool send_fairness = true;              // round robin between streams, packet by packet
  std::uint64_t crypto_buffer_size = 16384;
  std::optional<std::size_t> datagram_receive_buffer = std::size_t{16u << 20};  // enables datagrams
  std::size_t datagram_send_buffer = 8u << 20;
  std::chrono::milliseconds initial_rtt{333};
  std::uint32_t packet_threshold = 3;
  double time_threshold = 1.125;
  std::uint32_t persistent_congestion_threshold = 3;
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  bool pad_to_mtu = false;
  bool allow_spin = true;
  AckFrequency ack_frequency;
  bool gso = true;
  CongestionControl congestion = CongestionControl::Cubic;
  std::uint64_t initial_window = 12000;
  std::optional<MtuDiscovery> mtu_discovery;  // nullopt: no path-MTU discovery
  // Engine settings beyond the system's table.
  std::chrono::milliseconds handshake_timeout{10000};
  std::uint64_t max_udp_payload = 9188;  // largest UDP payload we accept (advertised)
  // The liveness check: a peer that vanished without a word is noticed long before the idle
  // time-out (which stays the last resort). Once nothing has come from the peer for
  // `probe_after`, this side asks for an answer every `probe_interval` (a keep-alive PING, which
  // a live peer acknowledges at once); a peer silent for `silence_limit` is gone (TimedOut).
  // A zero `silence_limit` turns the check off (the default; peer links turn it on).
  struct Liveness {
    std::chrono::milliseconds probe_after{2000};
    std::chrono::milliseconds probe_interval{1000};
    std::chrono::milliseconds silence_limit{0};
  };
  Liveness liveness;
};

// The liveness check of peer links: probes after 2 s of silence, one a second; a peer silent for
// 6 s (four probes unanswered) is gone. A live peer answers each probe within its round trip, so
// a killed or cut-off peer is noticed 6 s after its last packet, where the idle time-out would
// take 60 s, and its transfer's end (a receiver's grace included) comes within 10 s.
TransportConfig::Liveness peer_link_liveness();

// The settings without path-MTU discovery; reads NILVO_NO_GSO and NILVO_CC at every call.
TransportConfig base_transport_config();
// base_transport_config() with path-MTU discovery up to NILVO_MTU_CEIL (read at every call).
TransportConfig quic_transport_config();

// NILVO_MTU_CEIL rule: unset/empty/invalid -> 1452; optional '+', digits, <= 65535; clamped to
// 1200..9188.
std::uint16_t parse_mtu_ceil(const char* value);
// NILVO_CC rule: trimmed "bbr" -> Bbr (240000), "bbr3" -> Bbr3 (38400), else Cubic (12000).
struct CcChoice {
  CongestionControl algorithm;
  std::uint64_t initial_window;
};
CcChoice parse_cc(const char* value);
std::string_view congestion_name(CongestionControl cc);

// --- TLS ------------------------------------------------------------------------------------------

// Checks the peer's certificate chain (DER, end-entity first); an error text refuses it.
using PeerVerifier =
    std::function<std::expected<void, std::string>(std::span<const std::vector<std::uint8_t>>)>;

namespace detail {
struct GnutlsContext;  // credentials and priority cache (tls_context.cpp)
}

// The TLS side of one QUIC endpoint role: built once, shared read-only by any number of
// connections.
class QuicTls {
 public:
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  // From a policy (tls_policy.hpp): TLS 1.3 only, the provider's QUIC suites (the QUIC initial
  // suite always stays offered), groups and signatures, the pinned verifier, the ALPN list.
  // `local` is required unless the role is ClientNoCert. Errors are GnuTLS's texts.
  static std::expected<std::shared_ptr<const QuicTls>, std::string> build(const TlsPolicy& policy,
                                                                         const LocalCert* local);
  // A server that asks no client certificate (service endpoints), with its ALPN list.
  static std::expected<std::shared_ptr<const QuicTls>, std::string> build_open_server(
      const LocalCert& local, std::vector<std::string> alpn);

  bool is_server() const;
  const std::vector<std::string>& alpn() const { return alpn_; }
  bool require_client_cert() const { return require_client_cert_; }
  const PeerVerifier& verifier() const { return verifier_; }
  const std::string& priority_text() const { return priority_text_; }
  const detail::GnutlsContext& gnutls() const { return *ctx_; }

 private:
  QuicTls() = default;
  std::unique_ptr<detail::GnutlsContext> ctx_;
  std::vector<std::string> alpn_;
  bool server_ = false;
  bool require_client_cert_ = false;
  PeerVerifier verifier_;
  std::string priority_text_;
};

// What a serving endpoint lets connection attempts cost before their handshakes end. A
// handshake in progress is a connection object with its TLS session; an Initial packet is
// enough to start one, and its source address may be forged. So:
// - an Initial without a valid Retry token (its address unproved) is answered with a Retry,
//   which keeps no state, once `retry_above` handshakes are in progress on the endpoint or
//   `retry_above_per_address` from that address (0: always); the client comes back with the
//   token, which proves the address, one round trip later;
// - no handshake starts beyond `max` in progress, or `max_per_address` from one address, proved
//   or not: the Initial is dropped and the client's retransmission tries again.
// A handshake stops counting once it has completed or its connection has gone.
struct HandshakeLimits {
  std::size_t retry_above = 64;
  std::size_t retry_above_per_address = 8;
  std::size_t max = 1024;
  std::size_t max_per_address = 64;
  std::chrono::seconds retry_token_lifetime{10};
};

struct ServerConfig {
  std::shared_ptr<const QuicTls> tls;
  TransportConfig transport;
  HandshakeLimits handshakes{};
  // Endpoint::accept hands out each incoming connection as soon as its first packet has made
  // it, before the handshake: the caller waits for Connection::handshake() and sees why a
  // handshake failed instead of waiting on for the next connection.
  bool accept_before_handshake = false;
};

struct ClientConfig {
  std::shared_ptr<const QuicTls> tls;
  TransportConfig transport;
  std::string server_name = "nilvo";  // sent as SNI when it is a DNS name
};

// The peer-link configurations: tls_server_policy / tls_client_policy under local.cipher (the
// cipher preference cell, read now, when it has none) plus quic_transport_config() with the
// liveness check of peer links. Errors are the TLS layer's texts.
std::expected<ServerConfig, std::string> quic_server_config(const LocalCert& local,
                                                            std::string_view peer_fp);
std::expected<ClientConfig, std::string> quic_client_config(const LocalCert& local,
                                                            std::string_view peer_fp);

}  // namespace nilvo::transport::quic
