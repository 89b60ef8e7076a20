#pragma once
// The transfer agent's settings: every environment variable the agent reads, read here and
// nowhere else. The data path asks these readers (or takes their values in its inputs) and never
// names a variable itself. Unless the table says otherwise a reader looks at the environment at
// every call, so a change takes effect at the next session, file or chunk that asks.
//
//   variable                       meaning                                  default          read
//   NILVO_TURN_URL                 TURN servers, comma-separated            none             each session
//   NILVO_TURN_SECRET              shared secret: one-hour credentials      none             each session
//   NILVO_TURN_USER, _PASS         fixed TURN credentials (as set)          ""               each session
//   NILVO_COMPRESS                 "codec[:level]" wire compression         off, default     each session
//   NILVO_AUTO_HTTPS_BUDGET_MS     the auto ladder's HTTPS budget; 0 none   8000 ms          each session
//   NILVO_RECONNECT_FIRST_RUNG     "0" keeps the ladder's order             promote          each reconnect
//   NILVO_QUIC_DIRECT_UPGRADE      false/off/0 turn the upgrade off         on               each session
//   NILVO_MC_UDP_PORT              local UDP port of the QUIC socket        0 (any)          each session
//   NILVO_STUN_URL                 STUN server                              kDefaultStunUrl  each session
//   NILVO_HTTPS_PORT               direct HTTPS listening port              0 (any)          each session
//   NILVO_RELAY_TCP                hub TCP relay "host:port"                hub host:8443    each session
//   NILVO_ADVERTISE_IP             advertised addresses, comma-separated    local addresses  each session
//   NILVO_HTTPS_FULL_REDIAL        "1": dial every candidate in turn        off              each dial
//   NILVO_LAN_ADVERTISE            extra LAN addresses to advertise         none             each session
//   NILVO_STREAMS                  data streams per transfer, 1..32         8                each session
//   NILVO_FEC                      forward error correction switch          off              each session
//   NILVO_FEC_OVERHEAD             repair symbols in percent (u32)          2                each chunk
//   NILVO_COMPRESS_GATE            "0" turns the compressibility gate off   on               each file
//   NILVO_COMPRESS_AUTOLEVEL       "0" turns zstd level steering off        on               each file
//   NILVO_DEBUG_MC                 present: multiconnect debug lines        off              each file
//   NILVO_DEBUG_COMPRESS           present: compression debug lines         off              each file
//   NILVO_CHUNK_TIMEOUT_SECS       stall time-out of a chunk, seconds       90               each call
//   NILVO_WEBSEED_ALLOW_LOCAL      "1"/"true": web seeds skip the address   off              each pass
//                                  check
//   NILVO_WEBSEED_PULL_SECS        web-seed pull deadline; 0 none           by queue length  each pass
//   NILVO_MC_CHUNK                 explicit chunk size (signed, 0: 4 MiB)   by file size     each offer
//   NILVO_CV_LAYER_GRAIN           chaining-value layer grain switch        off              each offer
//   NILVO_RECEIPT_DIR              folder of delivery receipts              none             each receive
//   NILVO_NIC_HINT                 "0" turns the interface hint off         on               each transfer
//
// Fault injection (FaultInjection, read at every call; only tests set them):
//   NILVO_TEST_KILL_SUBFLOW_AFTER  drop a data stream after N chunks        0 (off)          each file
//   NILVO_TEST_FEC_DROP_EVERY      skip every D-th first-sending datagram   0 (off)          each file
//   NILVO_TEST_STOP_AFTER_CHUNKS   end a received file after N chunks       0 (off)          each file

#include "agent/base/conn_config.hpp"
#include "agent/base/conn_env.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

// --- connection --------------------------------------------------------------------------------

inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

// NILVO_TURN_URL (comma-separated), with NILVO_TURN_SECRET (time-limited credentials, one
// hour from now) or else NILVO_TURN_USER / NILVO_TURN_PASS (taken as set). Never fails.
std::vector<TurnServer> turn_config_from_env();
// NILVO_COMPRESS, or (off, default) when unset.
CompressSetting compress_override_from_env();

// The "auto" ladder's HTTPS budget from the variable's value (nullopt = unset/unreadable):
// trimmed of Unicode white space, decimal with an optional "+"; 0 gives none; unset, invalid
// or too large 8 s.
std::optional<std::chrono::milliseconds> auto_https_budget(std::optional<std::string_view> value);
std::optional<std::chrono::milliseconds> auto_https_budget_from_env();
// NILVO_RECONNECT_FIRST_RUNG: false only when the value, trimmed, is exactly "0".
bool reconnect_promotes_first_rung();

// NILVO_QUIC_DIRECT_UPGRADE: off for "false", "off" or "0" (trimmed, any case), else on.
bool direct_upgrade_allowed();
// The direct upgrade's lane count: how many real-UDP subflows the dialer opens to the peer's
// extra-subflow port (announced to the peer, which accepts that many), each on a socket and
// I/O thread of its own. Decimal 1 to 16 (trimmed); anything else the default, 1.
std::uint8_t parse_upgrade_lanes(std::optional<std::string_view> value);
// NILVO_QUIC_LANES by that rule.
std::uint8_t upgrade_lanes_from_env();
// NILVO_MC_UDP_PORT by the port rule below.
std::uint16_t mc_udp_port_from_env();
// NILVO_STUN_URL trimmed when not blank, else kDefaultStunUrl.
std::string stun_url_from_env();

// A port setting: trimmed of Unicode white space, decimal 0..65535 with an optional "+";
// unset, unreadable or anything else 0.
std::uint16_t parse_port_setting(std::optional<std::string_view> text);
// NILVO_HTTPS_PORT by that rule.
std::uint16_t https_port_setting();
// NILVO_RELAY_TCP trimmed, when set and not blank.
std::optional<std::string> relay_tcp_setting();
// NILVO_ADVERTISE_IP as set (nullopt when unset or not UTF-8); split by the address rules.
std::optional<std::string> advertise_ip_setting();
// NILVO_HTTPS_FULL_REDIAL: on only when the trimmed value is exactly "1".
bool full_redial_enabled();
// NILVO_LAN_ADVERTISE as set (nullopt when unset or not UTF-8); split by the LAN rules.
std::optional<std::string> lan_advertise_setting();

// --- sending -----------------------------------------------------------------------------------

// NILVO_STREAMS: 1..32 as plain decimal (one leading "+"), else 8.
std::uint64_t sender_stream_count();
std::uint64_t parse_stream_count(std::optional<std::string_view> value);
// NILVO_FEC: on unless unset, empty, "0", "off" or "false" (any case), white space trimmed.
bool fec_env_on();
bool parse_fec_flag(std::optional<std::string_view> value);
// NILVO_FEC_OVERHEAD: trimmed, an unsigned 32-bit decimal (one leading "+"); else 2.
std::uint32_t fec_overhead_percent();
std::uint32_t parse_fec_overhead(std::optional<std::string_view> value);
// A switch that is on unless its value, trimmed of Unicode white space, is exactly "0"
// (unset: on).
bool parse_switch_on_unless_zero(std::optional<std::string_view> value);
bool compress_gate_enabled();      // NILVO_COMPRESS_GATE
bool compress_autolevel_enabled();  // NILVO_COMPRESS_AUTOLEVEL
// Present (any value, even empty): on.
bool debug_mc();        // NILVO_DEBUG_MC
bool debug_compress();  // NILVO_DEBUG_COMPRESS

// --- receiving ---------------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultChunkTimeoutSecs = 90;
// NILVO_CHUNK_TIMEOUT_SECS (trimmed, optional "+", u64), read at every call; unset, invalid or
// 0 gives 90. A reader gives its stream up when, while it awaits or reads a frame, no byte of
// the stream arrives for this long; a slow stream that keeps delivering is never given up.
std::uint64_t chunk_timeout();
std::uint64_t parse_chunk_timeout(std::optional<std::string_view> value);

// NILVO_WEBSEED_ALLOW_LOCAL: on for exactly "1" or "true" in any letter case (not trimmed).
bool web_seed_allow_local();
// NILVO_WEBSEED_PULL_SECS: nullopt when unset, empty or not an unsigned decimal number (blanks
// around it and one "+" allowed); otherwise the deadline, where nullopt inside means "no
// deadline" (the value 0).
std::optional<std::optional<std::chrono::seconds>> web_seed_pull_deadline();

// NILVO_MC_CHUNK and NILVO_CV_LAYER_GRAIN as set (nullopt: unset or not UTF-8); the offer's
// hashing rules parse them (hash_settings_from).
struct ChunkSizeSettings {
  std::optional<std::string> mc_chunk;
  std::optional<std::string> cv_layer_grain;
};
ChunkSizeSettings chunk_size_settings();

// NILVO_RECEIPT_DIR trimmed; none when unset, not UTF-8 or blank.
std::optional<std::filesystem::path> receipt_dir();
// NILVO_NIC_HINT: off only when the trimmed value is exactly "0".
bool nic_hint_enabled();

// --- fault injection ---------------------------------------------------------------------------

struct FaultInjection {
  // NILVO_TEST_KILL_SUBFLOW_AFTER: signed decimal, untrimmed; unset or malformed 0 (off).
  std::int64_t kill_subflow_after = 0;
  // NILVO_TEST_FEC_DROP_EVERY: trimmed unsigned decimal; unset or malformed 0 (off).
  std::uint64_t fec_drop_every = 0;
  // NILVO_TEST_STOP_AFTER_CHUNKS: trimmed signed decimal; unset, empty or malformed 0;
  // 0 or below: off.
  std::int64_t stop_after_chunks = 0;
};
// All three switches, read now.
FaultInjection fault_injection();
std::uint64_t parse_fec_drop_every(std::optional<std::string_view> value);

}  // namespace nilvo::agent
