/*
 * Turns the bytes and text of a speed-test connection into checked values, and builds the refusal
 * text sent back. A header takes two calls in order: the length from the first four bytes, then
 * the JSON in exactly that many bytes. Bad input comes back as a value, an error text or an empty
 * optional.
 */
#include "signal-server/speedtest/speedtest_wire.hpp"

#include "core/strict_json.hpp"
#include "signal-server/client_ip.hpp"

#include <nlohmann/json.hpp>

namespace nilvo::signal_server {

std::expected<std::uint32_t, std::string> header_frame_length(std::span<const std::uint8_t, 4> b, std::uint32_t max) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would not
  // fit once shifted by 24.
  const std::uint32_t len = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  if (len == 0 || len > max) return std::unexpected(std::string("bad header length"));
  return len;
}

std::expected<std::uint32_t, std::string> tcp_header_length(std::span<const std::uint8_t, 4> b) {
  return header_frame_length(b, kSpeedtestMaxHeader);
}

std::expected<TcpHeader, std::string> parse_tcp_header(std::string_view json) {
  TcpHeader h;
  auto read = core::read_struct_text(json, {.name = "TcpHeader", .allow_array_form = true},
                                     {core::optional_field("op", h.op), core::optional_field("secs", h.secs)});
  if (!read) return std::unexpected("header json: " + read.error().text());
  return h;
}

std::optional<boost::asio::ip::address> parse_proxy_v1(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Fields split at each single space: the third is the source address.
  std::size_t field = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (field == 2) {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(std::string(line.substr(start, i - start)), ec);
        if (ec) return std::nullopt;
        return addr;
      }
      ++field;
      start = i + 1;
    }
  }
  return std::nullopt;
}

boost::asio::ip::address canonical_ip(const boost::asio::ip::address& addr) {
  return unmap_v4(addr);
}

bool is_trusted_proxy_peer(const boost::asio::ip::address& addr, const std::vector<AddressRange>& trusted) {
  const auto ip = canonical_ip(addr);
  for (const auto& range : trusted) {
    if (range.contains(ip)) return true;
  }
  return false;
}

std::string address_port_text(const boost::asio::ip::address& addr, std::uint16_t port) {
  // The brackets keep the port's colon apart from those inside an IPv6 address.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

std::string speedtest_error_json(unsigned status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  body["ok"] = false;
  body["status"] = status;
  return core::json_compact(body);
}

}  // namespace nilvo::signal_server
