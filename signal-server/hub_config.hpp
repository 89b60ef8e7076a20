#pragma once
// The configuration the daemon hands to the hub, and the hub's optional settings from the
// environment.
//
// The daemon fills `HubConfig` with its fixed values (`daemon_hub_config`); `apply_hub_env`
// then lets the environment set what the daemon leaves unset or fixed, so that an embedded hub
// can run with its database, GeoIP file, tokens, proxies and relay settings:
//
//   NILVO_PG                   database connection text          (pg_url)
//   NILVO_GEOIP_DB             MaxMind City database file        (geoip_db)
//   NILVO_ADMIN_TOKEN          bearer token of /admin/           (admin_token)
//   NILVO_ERASURE_TOKEN        bearer token of /admin/forget     (erasure_token)
//   NILVO_USAGE_TOKEN          bearer token of /admin/usage      (usage_token)
//   NILVO_VERSION_POLICY       version policy JSON file          (version_policy_file)
//   NILVO_TRUSTED_PROXIES      comma-separated networks, e.g. "10.0.0.0/8, ::1/128"
//   NILVO_TRUST_FORWARDED      bool (forwarding headers consulted at all)
//   NILVO_MAX_CONNS            unsigned; 0 = unlimited
//   NILVO_MAX_CONNS_PER_IP     unsigned; 0 = unlimited
//   NILVO_RELAY                bool (relaying through the hub)
//   NILVO_RELAY_BYTES_PER_SEC  signed; 0 or less = unlimited
//   NILVO_HTTP_CONNS_PER_IP    unsigned; connections per client address that are not (yet)
//                              WebSocket sessions; 0 = unlimited (default 64)
//   NILVO_HTTP_CONNS           unsigned; the same in total; 0 = unlimited (default 4096, and
//                              never more than half the process's descriptor limit)
//   NILVO_HTTP_HEADER_TIMEOUT_SECS  unsigned, at least 1; time for a request's line and fields
//                              (default 10)
//
// A malformed value is reported on standard error (by name only, never by value) and leaves
// the setting as it was.
//
// This file is the hub's one settings module: the other variables of the hub are read here too
// (hub_config.cpp), by the readers at the end of this header:
//
//   variable                         meaning                                default     read
//   NILVO_REQUIRE_AUTH               "1", "true", "yes", "on" (trimmed, any  off         at start
//                                    case): sign-in required
//   NILVO_OIDC_ISSUER                issuer URL, trimmed, trailing "/"       ""          at start
//                                    removed
//   NILVO_OIDC_JWKS                  key-set URL (trimmed, not blank)        the issuer's at start
//                                                                            discovery document's
//                                                                            `jwks_uri`
//   NILVO_OIDC_AUDIENCE              expected audience (trimmed, not blank)  none        at start
//   NILVO_OIDC_JWKS_REFRESH          duration ("600", "10m", "1h"; bare =    default     at start
//                                    seconds); "0" off; below 60 s is 60 s
//   NILVO_TURN_URL                   TURN URLs, comma-separated, trimmed     none        each session
//   NILVO_TURN_SECRET                shared secret, trimmed, not blank       none        each session
//   NILVO_TURN_TTL                   credential lifetime, unsigned seconds   3600        each session
//   NILVO_TAG_OFFER_TTL_SECS         tag offer lifetime, signed >= 1         604800      each call
//   NILVO_RELAY_TCP_BYTES_PER_SEC    TCP relay rate cap (parse_relay_tcp_    see there   once
//                                    rate, relay_tcp.hpp)
//   NILVO_LOG_ARCHIVE_DIR            session archive folder (trimmed)        none        each pass
//   NILVO_DB_RETAIN_DAYS             days sessions are kept, >= 0 (trimmed)  90          each pass
//   NILVO_LOG_ARCHIVE_DAYS           days before archiving, at least 7       30          each pass

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal_server {

// One network: an IPv4 or IPv6 address and a prefix length.
struct AddressRange {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  unsigned prefix = 0;

  bool contains(const boost::asio::ip::address& addr) const;
  bool operator==(const AddressRange&) const = default;
};

// "a.b.c.d/n", "x::y/n", or a bare address (full length). Host bits beyond the prefix are
// cleared. Error: a short reason.
std::expected<AddressRange, std::string> parse_address_range(std::string_view text);

struct HubConfig {
  std::optional<std::string> version_policy_file;  // JSON file of the hub's base version policy
  std::vector<AddressRange> trusted_proxies;
  std::optional<std::string> relay_addr;
  std::optional<std::string> geoip_db;
  std::optional<std::string> pg_url;
  std::optional<std::string> admin_token;
  std::optional<std::string> erasure_token;
  std::optional<std::string> usage_token;
  std::int64_t relay_bytes_per_sec = 0;
  // Test settings, set only by tests that build a hub of their own: the relay's impairment and
  // offers re-encoded with a key bit flipped. No option, variable or route sets them in nilvod.
  double relay_drop_prob = 0.0;
  double relay_dup_prob = 0.0;
  std::uint64_t relay_delay_ms = 0;
  std::uint64_t max_conns = 10000;
  std::uint64_t max_conns_per_ip = 64;
  // Before the WebSocket upgrade (the limits above count sessions, after it): connections per
  // peer address (trusted proxies exempt) and in total, and the time for a request's fields.
  std::uint64_t http_conns_per_ip = 64;
  std::uint64_t http_conns = 4096;
  std::uint64_t http_header_timeout_secs = 10;
  // The longest wait for the next bytes of a body read as it arrives (uploads to hosted storage).
  std::uint64_t http_body_idle_secs = 60;
  // The time a session has to join a room or subscribe to tag events before the hub closes it
  // (at least 1 s). Fixed for the daemon; tests shorten it.
  std::uint64_t join_deadline_secs = 10;
  // How long a session waits alone in its room before a newcomer may take its place when the
  // hub is full (group_sessions.hpp). Fixed for the daemon; tests shorten it.
  std::uint64_t lone_wait_secs = 60;
  bool relay = true;
  bool trust_forwarded = true;
  bool reencode_offers = false;
};

// The daemon's values for a signalling address text: relay address = the text before its last
// ':' plus ":8443" (":8443" alone when the text has no ':'), everything optional unset.
HubConfig daemon_hub_config(std::string_view signal_addr);

// Applies the environment variables listed above; returns the names it took, for the log.
std::vector<std::string> apply_hub_env(HubConfig& config);
// The names of the hub's other variables (read below, where each setting is used) that are set,
// for the same log line.
std::vector<std::string> hub_env_read_at_start();

// --- the hub's other settings ----------------------------------------------------------------

struct AuthSettings;     // hub.hpp
struct TurnSettings;     // turn_credentials.hpp
struct RetentionConfig;  // session_store.hpp

// NILVO_REQUIRE_AUTH, NILVO_OIDC_ISSUER, NILVO_OIDC_JWKS, NILVO_OIDC_AUDIENCE.
AuthSettings auth_settings_from_env();
// NILVO_OIDC_JWKS_REFRESH: a duration ("600", "10m", "1h"; bare numbers are seconds); "0"
// turns the background refresh off; values below 60 s count as 60 s; unset or malformed gives
// the default.
std::chrono::seconds jwks_refresh_from_env();
// NILVO_TURN_URL (comma-separated, trimmed, empties dropped), NILVO_TURN_SECRET (trimmed),
// NILVO_TURN_TTL (unsigned decimal, default 3600); nullopt when no URL or no secret is left.
std::optional<TurnSettings> turn_settings_from_env();
// The start-up refusal of a TURN lifetime whose credentials could not tell when they expire: the
// expiry they carry (`now` + NILVO_TURN_TTL) must fit a signed 64-bit count of seconds, or it
// wraps to a time long past. Nothing when TURN is not configured or the lifetime fits.
std::optional<std::string> turn_settings_fatal(std::uint64_t now);
// NILVO_TAG_OFFER_TTL_SECS (read on every call) when it is a signed decimal of at least 1,
// else 604800.
std::int64_t tag_offer_ttl_secs();
// The process-wide TCP relay rate in bytes per second (0 = no cap), read from
// NILVO_RELAY_TCP_BYTES_PER_SEC on the first call only.
double relay_tcp_rate();
// NILVO_LOG_ARCHIVE_DIR, NILVO_DB_RETAIN_DAYS, NILVO_LOG_ARCHIVE_DAYS by the retention rules
// (retention.hpp), read now.
RetentionConfig retention_config_from_env();

}  // namespace nilvo::signal_server
