// The pure parts of the storage QUIC endpoint: the header frame, its JSON, the bind address and
// the endpoint's settings.

#include "signal-server/storage/cloud_quic.hpp"

#include "net/listener.hpp"
#include "core/strict_json.hpp"
#include "signal-server/speedtest/speedtest_wire.hpp"

namespace nilvo::signal_server {

namespace quic = transport::quic;

// Reads the length big-endian under this endpoint's own limit: 00 00 01 00 is 256, and 00 01 00
// 00, which is 65536, is the largest accepted.
std::expected<std::uint32_t, std::string> stream_header_length(std::span<const std::uint8_t, 4> b) {
  return header_frame_length(b, STREAM_HEADER_MAX_LEN);
}

// The reader fills h in place, and a failure returns the error instead, so no half-filled header
// gets out. All fields are optional here: "{}" parses, and cloud_quic_upload then refuses the
// missing token, path and size.
std::expected<StreamHeader, std::string> parse_stream_header(std::string_view json) {
  StreamHeader h;
  auto read = core::read_struct_text(json, {.name = "StreamHeader", .allow_array_form = false},
                                     {core::optional_field("op", h.op), core::optional_field("secs", h.secs),
                                      core::optional_field("token", h.token), core::optional_field("path", h.path),
                                      core::optional_field("size", h.size)});
  if (!read) return std::unexpected("header json: " + read.error().text());
  return h;
}

std::optional<boost::asio::ip::udp::endpoint> parse_cloud_quic_addr(std::string_view text) {
  auto parsed = net::parse_socket_address(text);
  if (!parsed) return std::nullopt;
  return boost::asio::ip::udp::endpoint(parsed->first, parsed->second);
}

quic::TransportConfig cloud_quic_transport_config() {
  // Settings not assigned below keep their base value.
  quic::TransportConfig t = quic::base_transport_config();
  t.max_concurrent_bidi_streams = 16;
  t.max_concurrent_uni_streams = 0;
  t.stream_receive_window = 16u << 20;
  // Less than the 16 streams could claim together (16 times 16 MiB is 256 MiB), so four full
  // stream windows use up the connection's share.
  t.receive_window = 64u << 20;
  t.send_window = 64u << 20;
  t.max_idle_timeout = std::chrono::milliseconds(30000);
  // Without keep-alives a silent connection runs into the idle timeout and gives its admission
  // slot back.
  t.keep_alive_interval = std::chrono::milliseconds(0);
  t.congestion = quic::CongestionControl::Bbr;
  t.initial_window = 240000;
  t.datagram_receive_buffer.reset();
  return t;
}

std::expected<quic::ServerConfig, std::string> cloud_quic_server_config(const transport::LocalCert& identity) {
  auto tls = quic::QuicTls::build_open_server(identity, {std::string(kCloudQuicAlpn)});
  if (!tls) return std::unexpected(tls.error());
  return quic::ServerConfig{std::move(*tls), cloud_quic_transport_config()};
}

}  // namespace nilvo::signal_server
