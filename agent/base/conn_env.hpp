#pragma once
// Connection settings from the front ends' texts: TURN credentials, the transport choice, the
// wire-compression setting and the whole ConnConfig of a transfer a front end hosts or joins
// (the daemon's request members, the desktop's settings, the command line's rate option). The
// environment's own (NILVO_TURN_*, NILVO_COMPRESS) are read by agent/base/settings.hpp.

#include "agent/base/conn_config.hpp"
#include "transport/tls_policy.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

// The shared-secret credential: username = decimal (now + lifetime), credential = base64 of
// HMAC-SHA1(secret, username).
TurnServer turn_server_with_secret(std::string url, std::string_view secret,
                                   std::uint64_t lifetime, std::uint64_t now);

// A setting word: trimmed of Unicode white space, ASCII letters lower-cased.
std::string setting_word(std::string_view text);

// "udp"/"quic" -> Quic, "tcp"/"https" -> Https, anything else Auto (trimmed, ASCII case-folded).
TransportKind parse_transport_kind(std::string_view text);

enum class CompressCodec : std::uint8_t { Off = 0, Zstd = 1, Lz4 = 2 };
enum class CompressLevel : std::uint8_t { Fast = 0, Default = 1, Max = 2 };
struct CompressSetting {
  CompressCodec codec = CompressCodec::Off;
  CompressLevel level = CompressLevel::Default;
  bool operator==(const CompressSetting&) const = default;
};

CompressCodec parse_compress_codec(std::string_view word);
CompressLevel parse_compress_level(std::string_view word);
// "codec[:level]".
CompressSetting parse_compress_setting(std::string_view text);
// The host handler's rule: request `compress` empty or "off" (trimmed) -> the environment
// override; otherwise parse_compress_setting(compress + ":" + level).
CompressSetting host_compress_setting(std::string_view compress, std::string_view level);

// --- a transfer's connection settings from a front end's words ---------------------------------

// How long every transfer a front end hosts or joins waits for its peer.
inline constexpr std::chrono::seconds kFrontEndPeerWait{600};

// The connection words of one transfer, as the daemon's request and the desktop's settings hold
// them.
struct ConnWords {
  std::vector<std::string> interfaces{};  // local addresses to bond; texts that are none are left out
  std::string transport{};                // parse_transport_kind
  std::string cipher{};                   // host_cipher_pref
  double bandwidth_mbps = 0;            // hosting only
  bool relay = false;
  bool no_fallback = false;
  bool multiconnect = false;
  bool allow_fanout = false;  // hosting only, and never with `lan`
  bool force_turn = false;
  bool lan = false;
};

// The addresses among `texts`, each trimmed, in order.
std::vector<boost::asio::ip::address> interface_addresses(const std::vector<std::string>& texts);
// Megabits per second as bytes per second: raised to 0, times 125,000, saturating (NaN: 0, no cap).
std::uint64_t host_bandwidth_cap(double mbps);
// The cipher a front end names; a text that names none is automatic.
transport::CipherPref host_cipher_pref(std::string_view text);

// A hosted transfer's settings: the interfaces, TURN servers from the environment, 600 s for the
// peer, the rate cap, the flags (fan-out only without LAN), the transport and the transfer's own
// cipher (the process-wide preference of other links stays).
ConnConfig host_conn_config(const ConnWords& words);
// A joined transfer's: the same without rate cap and fan-out.
ConnConfig join_conn_config(const ConnWords& words);

}  // namespace nilvo::agent
