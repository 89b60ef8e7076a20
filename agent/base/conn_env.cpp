/*
 * Turns loosely written setting texts into typed values and assembles a transfer's ConnConfig from
 * them. The keyword parsers share setting_word for trimming and case folding, and an unknown word
 * falls back to a default instead of failing. host_conn_config builds on join_conn_config and then
 * adds what only a host may set.
 */
#include "agent/base/conn_env.hpp"

#include "agent/base/settings.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/turn_credential.hpp"
#include "core/userdirs.hpp"

#include <chrono>

namespace nilvo::agent {

std::string setting_word(std::string_view text) {
  std::string out(core::trim_unicode_space(text));
  for (char& c : out) {
    // Only the bytes A to Z change, whatever the locale, so the bytes of multi-byte UTF-8
    // characters pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TurnServer turn_server_with_secret(std::string url, std::string_view secret,
                                   std::uint64_t lifetime, std::uint64_t now) {
  TurnServer s;
  s.url = std::move(url);
  auto made = core::turn_time_limited_credential(secret, lifetime, now);
  s.username = std::move(made.username);
  s.credential = std::move(made.credential);
  return s;
}

TransportKind parse_transport_kind(std::string_view text) {
  const std::string w = setting_word(text);
  if (w == "udp" || w == "quic") return TransportKind::Quic;
  if (w == "tcp" || w == "https") return TransportKind::Https;
  return TransportKind::Auto;
}

CompressCodec parse_compress_codec(std::string_view text) {
  const std::string w = setting_word(text);
  if (w == "zstd") return CompressCodec::Zstd;
  if (w == "lz4") return CompressCodec::Lz4;
  return CompressCodec::Off;
}

CompressLevel parse_compress_level(std::string_view text) {
  const std::string w = setting_word(text);
  if (w == "fast") return CompressLevel::Fast;
  if (w == "max" || w == "best") return CompressLevel::Max;
  return CompressLevel::Default;
}

CompressSetting parse_compress_setting(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  const auto colon = t.find(':');
  const std::string_view codec = t.substr(0, colon);
  // Only the first colon splits: "zstd:max" gives Zstd and Max. Without a colon, substr(0, npos)
  // takes the whole text as the codec and the empty level parses as Default.
  const std::string_view level = colon == std::string_view::npos ? std::string_view{} : t.substr(colon + 1);
  return CompressSetting{parse_compress_codec(codec), parse_compress_level(level)};
}

CompressSetting host_compress_setting(std::string_view compress, std::string_view level) {
  const auto c = core::trim_unicode_space(compress);
  // This comparison is case-sensitive: "OFF" goes on to the parser, which folds case and returns
  // Off without asking the environment.
  if (c.empty() || c == "off") return compress_override_from_env();
  std::string joined(c);
  joined += ':';
  // An empty level leaves "zstd:", which parses as Default. A level already inside `compress` is
  // not replaced: "zstd:max" with "fast" becomes "zstd:max:fast", whose level "max:fast" is
  // unknown and so Default.
  joined += core::trim_unicode_space(level);
  return parse_compress_setting(joined);
}

std::vector<boost::asio::ip::address> interface_addresses(const std::vector<std::string>& texts) {
  std::vector<boost::asio::ip::address> out;
  for (const auto& text : texts) {
    boost::system::error_code ec;
    // The error_code overload reports a bad text without throwing, so one wrong entry is skipped
    // and the others stay. Repeats are kept here.
    auto ip = boost::asio::ip::make_address(std::string(core::trim_unicode_space(text)), ec);
    if (!ec) out.push_back(ip);
  }
  return out;
}

std::uint64_t host_bandwidth_cap(double mbps) { return mbps_to_bytes_per_sec(mbps); }

transport::CipherPref host_cipher_pref(std::string_view text) {
  return transport::parse_cipher_pref(text).value_or(transport::CipherPref::Auto);
}

ConnConfig join_conn_config(const ConnWords& w) {
  ConnConfig c;
  c.interfaces = interface_addresses(w.interfaces);
  c.turn_servers = turn_config_from_env();
  c.peer_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFrontEndPeerWait);
  c.relay = w.relay;
  c.no_fallback = w.no_fallback;
  c.multiconnect = w.multiconnect;
  c.force_turn = w.force_turn;
  c.lan = w.lan;
  c.transport = parse_transport_kind(w.transport);
  c.cipher = host_cipher_pref(w.cipher);  // this transfer's own: other links keep theirs
  return c;
}

ConnConfig host_conn_config(const ConnWords& w) {
  // The join settings leave bandwidth_cap at 0 and allow_fanout false, so a field added there
  // reaches hosted transfers too.
  ConnConfig c = join_conn_config(w);
  c.bandwidth_cap = host_bandwidth_cap(w.bandwidth_mbps);
  c.allow_fanout = w.allow_fanout && !w.lan;  // fan-out needs the hub
  return c;
}

}  // namespace nilvo::agent
