#pragma once
// Connection settings from the front ends' texts: TURN credentials, the transport choice and
// the wire-compression setting. The environment's own (NILVO_TURN_*, NILVO_COMPRESS) are read by
// agent/base/settings.hpp.

#include "agent/base/conn_config.hpp"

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

}  // namespace nilvo::agent
