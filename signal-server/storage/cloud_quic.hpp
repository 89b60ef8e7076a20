#pragma once
// The hosted storage's QUIC endpoint (NILVO_CLOUD_QUIC_ADDR; advertised as
// NILVO_CLOUD_QUIC_PUBLIC, else the bound address). TLS 1.3 with the hub's speed-test identity
// and ALPN "nilvo-cloud/1". Every bidirectional stream carries one operation and opens with a
// header frame: a 4-byte big-endian length (1 to 65536), then that many bytes of JSON, one
// `StreamHeader`. A header with `op` is a speed-test exchange (the same service as the hub's
// TLS-over-TCP port); one without is an upload of one file into the caller's storage.
//
// Admission: at most 1024 connections at once and 64 per client address (an IPv4-mapped
// address counts as IPv4). A connection is counted once its handshake has completed, so only
// clients that answered from their address hold a slot; attempts still in the handshake are
// bounded by the engine's handshake timeout and accept backlog. Refused connections are closed
// with application code 2 and the reason "connection refused".
//
// Replies on a stream are one compact JSON object, then the end of the send side; a refusal is
// {"error":text,"ok":false,"status":n}.

#include "signal-server/hub_state.hpp"
#include "transport/cert.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

inline constexpr std::string_view kCloudQuicAlpn = "nilvo-cloud/1";
inline constexpr std::size_t MAX_QUIC_CONNS = 1024;
inline constexpr std::uint64_t MAX_QUIC_CONNS_PER_ADDR = 64;
inline constexpr std::uint32_t STREAM_HEADER_MAX_LEN = 65536;
inline constexpr std::uint64_t STREAM_HEADER_TIMEOUT_SECS = 15;
inline constexpr std::uint64_t kQuicRefusedCode = 2;

// The opening of every stream. Absent and null members are both none.
struct StreamHeader {
  std::optional<std::string> op;
  std::optional<std::uint64_t> secs;
  std::optional<std::string> token;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

// The header length of the 4 bytes read first: "bad header length" when 0 or above 65536.
std::expected<std::uint32_t, std::string> stream_header_length(std::span<const std::uint8_t, 4> bytes);
// The JSON of a header (an object; other members skipped, a member named twice refused):
// "header json: " and the reader's text on failure.
std::expected<StreamHeader, std::string> parse_stream_header(std::string_view json);

// ":port" is the IPv6 unspecified address with that port; otherwise "a.b.c.d:port" or
// "[v6]:port".
std::optional<boost::asio::ip::udp::endpoint> parse_cloud_quic_addr(std::string_view text);

// The endpoint's transport: 16 bidirectional and no unidirectional streams per connection,
// 16 MiB per stream and 64 MiB per connection to receive, 64 MiB unacknowledged to send, 30 s
// idle without keep-alives, BBR with a 240000-byte initial window, no datagrams.
transport::quic::TransportConfig cloud_quic_transport_config();
// TLS 1.3 server with `identity` and ALPN "nilvo-cloud/1"; no client certificate asked.
std::expected<transport::quic::ServerConfig, std::string> cloud_quic_server_config(
    const transport::LocalCert& identity);

// What the loop runs with; tests shorten the header limit and the admission numbers.
struct CloudQuicLimits {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(STREAM_HEADER_TIMEOUT_SECS);
  std::size_t max_conns = MAX_QUIC_CONNS;
  std::uint64_t conns_per_address = MAX_QUIC_CONNS_PER_ADDR;
};

// Serves `endpoint` until it stops yielding connections: admission, one task per connection
// and one per stream.
boost::asio::awaitable<void> cloud_quic_accept_loop(transport::quic::Endpoint endpoint, HubHandle hub,
                                                    CloudQuicLimits limits = {});

// One stream: the header frame, then the speed test or the upload. The error text says why a
// stream ended without a reply ("header len: ...", "header: ...", "header json: ...").
boost::asio::awaitable<std::expected<void, std::string>> cloud_quic_stream(
    transport::quic::SendStream send, transport::quic::RecvStream recv, HubHandle hub,
    boost::asio::ip::address client, std::chrono::milliseconds header_timeout = std::chrono::seconds(STREAM_HEADER_TIMEOUT_SECS));

// An upload stream (a header without `op`): the checks, the body, one JSON reply. Every refusal
// is a written reply; the error is the reply's own write failure.
boost::asio::awaitable<std::expected<void, std::string>> cloud_quic_upload(HubHandle hub,
                                                                           transport::quic::SendStream& send,
                                                                           transport::quic::RecvStream& recv,
                                                                           const StreamHeader& header);
// The status of an upload refusal text: "quota..." 507, "ingress..." 429, a text holding "path",
// "reserved" or "size" 400, anything else 500.
std::uint16_t upload_error_status(std::string_view text);

// Writes `value` as compact JSON and finishes the send side ("reply: ..." / "finish: ...").
boost::asio::awaitable<std::expected<void, std::string>> cloud_quic_send_json(transport::quic::SendStream& send,
                                                                              const nlohmann::json& value);
// {"error":message,"ok":false,"status":status} through cloud_quic_send_json.
boost::asio::awaitable<std::expected<void, std::string>> cloud_quic_reply_error(transport::quic::SendStream& send,
                                                                                std::uint16_t status,
                                                                                std::string message);

// The start-up step: binds the endpoint when NILVO_CLOUD_QUIC_ADDR is set, records the plane
// in the state (advertised address and certificate pin) and spawns the accept loop on the
// caller's executor. Failures are logged and leave the hub running without the endpoint.
boost::asio::awaitable<void> start_cloud_quic(HubHandle hub, const transport::LocalCert& identity);

}  // namespace nilvo::signal_server
