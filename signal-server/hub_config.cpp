/*
 * Turns text, mostly from environment variables, into the hub's settings. For HubConfig the order
 * matters: daemon_hub_config makes the starting values, then apply_hub_env overwrites those whose
 * variable is present and parses, and returns their names for the log. The remaining environment
 * readers leave HubConfig alone and return values of their own, with a default or nothing when a
 * variable is unusable. Address ranges are normalised while parsing, so that matching only has to
 * compare leading bits.
 */
#include "signal-server/hub_config.hpp"

#include "core/env.hpp"
#include "signal-server/bearer.hpp"
#include "signal-server/hub.hpp"
#include "signal-server/hub_log.hpp"
#include "signal-server/rendezvous/relay_tcp.hpp"
#include "signal-server/history/retention.hpp"
#include "signal-server/history/session_store.hpp"
#include "signal-server/rendezvous/turn_credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <cstdio>

namespace nilvo::signal_server {

namespace env = core::env;

bool AddressRange::contains(const boost::asio::ip::address& raw) const {
  boost::asio::ip::address addr = raw;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  std::array<std::uint8_t, 16> b{};
  if (addr.is_v4()) {
    if (v6) return false;
    auto a = addr.to_v4().to_bytes();
    std::copy(a.begin(), a.end(), b.begin());
  } else {
    if (!v6) return false;
    b = addr.to_v6().to_bytes();
  }
  // Whole bytes are compared first, then the bits left over. A prefix of 0 compares nothing and so
  // matches every address of its family.
  unsigned full = prefix / 8;
  for (unsigned i = 0; i < full; ++i) {
    if (b[i] != bytes[i]) return false;
  }
  if (unsigned rest = prefix % 8; rest != 0) {
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((b[full] & mask) != (bytes[full] & mask)) return false;
  }
  return true;
}

std::expected<AddressRange, std::string> parse_address_range(std::string_view text) {
  text = env::trim_ascii(text);
  auto slash = text.find('/');
  std::string host(text.substr(0, slash));
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(std::string("not an address"));
  // The same unwrapping as in contains(), so both sides agree on the family. It comes before the
  // prefix is read, so a mapped address takes a length of at most 32.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  AddressRange r;
  r.v6 = addr.is_v6();
  unsigned max = r.v6 ? 128 : 32;
  r.prefix = max;
  if (slash != std::string_view::npos) {
    auto p = env::parse_u64(text.substr(slash + 1));
    if (!p || *p > max) return std::unexpected(std::string("bad prefix length"));
    r.prefix = static_cast<unsigned>(*p);
  }
  if (r.v6) {
    r.bytes = addr.to_v6().to_bytes();
  } else {
    auto a = addr.to_v4().to_bytes();
    std::copy(a.begin(), a.end(), r.bytes.begin());
  }
  for (unsigned bit = r.prefix; bit < max; ++bit) {
    r.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return r;
}

HubConfig daemon_hub_config(std::string_view signal_addr) {
  HubConfig c;
  // The last ':' is the one before the port, so an IPv6 address in brackets stays whole:
  // "[::1]:8080" gives "[::1]:8443".
  auto colon = signal_addr.rfind(':');
  std::string host = colon == std::string_view::npos ? std::string() : std::string(signal_addr.substr(0, colon));
  c.relay_addr = host + ":8443";
  return c;
}

namespace {

void bad(const char* name) {
  hub_log(runtime::EventLevel::warning, std::string("nilvo-signal: ignoring malformed ") + name);
}

// `parse` returns an optional. `out` is assigned only after a successful parse, so a malformed
// value keeps the earlier setting, and its name goes to the warning instead of `taken`. An absent
// variable changes nothing and is not reported.
template <class T, class Parse>
void take(const char* name, T& out, Parse parse, std::vector<std::string>& taken) {
  auto raw = env::get_nonempty(name);
  if (!raw) return;
  auto v = parse(*raw);
  if (!v) {
    bad(name);
    return;
  }
  out = *v;
  taken.emplace_back(name);
}

// Text settings have no parser, so whatever get_nonempty returns is accepted here and no malformed
// case exists.
void take_text(const char* name, std::optional<std::string>& out, std::vector<std::string>& taken) {
  if (auto v = env::get_nonempty(name)) {
    out = std::move(*v);
    taken.emplace_back(name);
  }
}

}  // namespace

std::vector<std::string> apply_hub_env(HubConfig& c) {
  std::vector<std::string> taken;
  take_text("NILVO_PG", c.pg_url, taken);
  take_text("NILVO_GEOIP_DB", c.geoip_db, taken);
  take_text("NILVO_ADMIN_TOKEN", c.admin_token, taken);
  take_text("NILVO_ERASURE_TOKEN", c.erasure_token, taken);
  take_text("NILVO_USAGE_TOKEN", c.usage_token, taken);
  take_text("NILVO_VERSION_POLICY", c.version_policy_file, taken);
  if (auto v = env::get_nonempty("NILVO_TRUSTED_PROXIES")) {
    std::vector<AddressRange> ranges;
    bool ok = true;
    std::string_view rest = *v;
    while (ok) {
      auto comma = rest.find(',');
      auto piece = env::trim_ascii(rest.substr(0, comma));
      if (!piece.empty()) {
        auto r = parse_address_range(piece);
        if (r) ranges.push_back(*r);
        else ok = false;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (ok) {
      c.trusted_proxies = std::move(ranges);
      taken.emplace_back("NILVO_TRUSTED_PROXIES");
    } else {
      bad("NILVO_TRUSTED_PROXIES");
    }
  }
  auto boolean = [](std::string_view t) { return env::parse_bool(t); };
  auto u64 = [](std::string_view t) { return env::parse_u64(t); };
  take("NILVO_TRUST_FORWARDED", c.trust_forwarded, boolean, taken);
  take("NILVO_MAX_CONNS", c.max_conns, u64, taken);
  take("NILVO_MAX_CONNS_PER_IP", c.max_conns_per_ip, u64, taken);
  take("NILVO_RELAY", c.relay, boolean, taken);
  take("NILVO_RELAY_BYTES_PER_SEC", c.relay_bytes_per_sec,
       [](std::string_view t) { return env::parse_i64(t); }, taken);
  take("NILVO_HTTP_CONNS_PER_IP", c.http_conns_per_ip, u64, taken);
  take("NILVO_HTTP_CONNS", c.http_conns, u64, taken);
  // Zero and anything above 3600 count as malformed, so "0" does not switch these two timeouts
  // off; it is reported and the earlier value stays.
  auto seconds_1_to_3600 = [](std::string_view t) -> std::optional<std::uint64_t> {
    auto v = env::parse_u64(t);
    if (!v || *v == 0 || *v > 3600) return std::nullopt;
    return v;
  };
  take("NILVO_HTTP_HEADER_TIMEOUT_SECS", c.http_header_timeout_secs, seconds_1_to_3600, taken);
  take("NILVO_HTTP_BODY_IDLE_SECS", c.http_body_idle_secs, seconds_1_to_3600, taken);
  return taken;
}

// --- the hub's other settings ----------------------------------------------------------------

namespace {

// The result points into the string of `s`. Passing a temporary is fine within one full
// expression, as the callers below do, but a stored result would dangle. Unset stays distinct from
// set but empty.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::vector<std::string> hub_env_read_at_start() {
  // Read where each setting is used (sign-in, TURN, cloud storage, retention, the speed test,
  // offers, the TCP relay's pace): only their names are reported, never a value.
  static constexpr const char* kNames[] = {
      "NILVO_REQUIRE_AUTH", "NILVO_OIDC_ISSUER", "NILVO_OIDC_JWKS", "NILVO_OIDC_AUDIENCE",
      "NILVO_OIDC_JWKS_REFRESH", "NILVO_TURN_URL", "NILVO_TURN_SECRET", "NILVO_TURN_TTL",
      "NILVO_CLOUD_DIR", "NILVO_CLOUD_LIMITS", "NILVO_CLOUD_PART_GEOMETRY", "NILVO_CLOUD_PUBLIC_URL",
      "NILVO_CLOUD_QUIC_ADDR", "NILVO_CLOUD_QUIC_PUBLIC", "NILVO_CLOUD_INFLIGHT_PARTS_GLOBAL",
      "NILVO_CLOUD_INFLIGHT_PARTS_USER", "NILVO_CLOUD_S3_BUCKET", "NILVO_CLOUD_S3_ENDPOINT",
      "NILVO_CLOUD_S3_KEY", "NILVO_CLOUD_S3_REGION", "NILVO_CLOUD_S3_SECRET", "NILVO_DB_RETAIN_DAYS",
      "NILVO_LOG_ARCHIVE_DAYS", "NILVO_LOG_ARCHIVE_DIR", "NILVO_SPEEDTEST_DAILY_BYTES",
      "NILVO_SPEEDTEST_LOCATION", "NILVO_SPEEDTEST_NAME", "NILVO_SPEEDTEST_QUIC_ALT",
      "NILVO_SPEEDTEST_TCP_ADDR", "NILVO_SPEEDTEST_TCP_ALT", "NILVO_SPEEDTEST_TCP_ALT_SNI",
      "NILVO_SPEEDTEST_TCP_PUBLIC", "NILVO_TAG_OFFER_TTL_SECS", "NILVO_RELAY_TCP_BYTES_PER_SEC",
  };
  std::vector<std::string> set;
  // A variable newly read outside apply_hub_env has to be added to the table above to show up in
  // the log line.
  for (const char* name : kNames) {
    if (env::get_nonempty(name)) set.emplace_back(name);
  }
  return set;
}

AuthSettings auth_settings_from_env() {
  AuthSettings a;
  if (auto v = env::get("NILVO_REQUIRE_AUTH")) {
    // Only these four words switch sign-in on, after trimming and ASCII lower-casing: " TRUE "
    // does, while "y" or "enabled" leaves it off.
    std::string t(env::trim_ascii(*v));
    std::transform(t.begin(), t.end(), t.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    a.require_auth = t == "1" || t == "true" || t == "yes" || t == "on";
  }
  if (auto v = env::get("NILVO_OIDC_ISSUER")) {
    std::string_view t = env::trim_ascii(*v);
    while (t.ends_with('/')) t.remove_suffix(1);
    a.issuer = std::string(t);
  }
  a.jwks_url = env::get_nonempty("NILVO_OIDC_JWKS").value_or(std::string());
  a.audience = env::get_nonempty("NILVO_OIDC_AUDIENCE");
  return a;
}

std::chrono::seconds jwks_refresh_from_env() {
  auto v = env::get_nonempty("NILVO_OIDC_JWKS_REFRESH");
  if (!v) return kDefaultJwksRefresh;
  auto d = env::parse_duration(*v);
  if (!d) return kDefaultJwksRefresh;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
  // The zero test uses the duration as parsed, not the whole seconds, so a nonzero value that the
  // cast cuts to 0 s is raised to the minimum instead of turning the refresh off.
  if (d->count() == 0) return std::chrono::seconds(0);
  return std::max(secs, core::JWKS_REFETCH_INTERVAL);
}

// URLs and secret are needed together; with either one absent the result is nullopt, as if TURN
// were not configured. A list such as "a, ,b" gives the two URLs a and b.
std::optional<TurnSettings> turn_settings_from_env() {
  auto urls_raw = env::get("NILVO_TURN_URL");
  if (!urls_raw) return std::nullopt;
  TurnSettings s;
  std::string_view rest = *urls_raw;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = env::trim_ascii(rest.substr(0, comma));
    if (!piece.empty()) s.urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (s.urls.empty()) return std::nullopt;
  auto secret = env::get_nonempty("NILVO_TURN_SECRET");
  if (!secret) return std::nullopt;
  s.secret = std::move(*secret);
  s.ttl = env::u64_or("NILVO_TURN_TTL", 3600);
  return s;
}

std::optional<std::string> turn_settings_fatal(std::uint64_t now) {
  auto turn = turn_settings_from_env();
  constexpr std::uint64_t kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The comparison subtracts because `ttl + now` could itself wrap in 64 bits. The test of `now`
  // has to come first, or kLatest - now would wrap too. With now = 1700000000 the largest lifetime
  // accepted is 9223372035154775807.
  if (!turn || now > kLatest || turn->ttl <= kLatest - now) return std::nullopt;
  return fmt::format(
      "nilvo-signal: FATAL \u2014 NILVO_TURN_TTL is {} seconds: the TURN credentials' expiry (now + lifetime) "
      "would pass the largest time they can carry and wrap to one long past, so every credential would be "
      "expired. Set a lifetime in seconds (the default is 3600). Refusing to start.",
      turn->ttl);
}

std::int64_t tag_offer_ttl_secs() {
  auto raw = env::get("NILVO_TAG_OFFER_TTL_SECS");
  // 604800 seconds is 7 days. Malformed text, zero and negative numbers all end in the same
  // default.
  if (!raw) return 604800;
  auto v = env::parse_i64(*raw);
  if (!v || *v < 1) return 604800;
  return *v;
}

double relay_tcp_rate() {
  // The static is initialised once, even with concurrent first calls, so later changes of the
  // variable have no effect until the process restarts.
  static const double rate = parse_relay_tcp_rate(view(env::get("NILVO_RELAY_TCP_BYTES_PER_SEC")));
  return rate;
}

// Nothing is cached here, unlike relay_tcp_rate, so each call sees the environment as it is then.
// The raw text, or its absence, goes to the *_from_text functions, which decide on defaults and
// limits.
RetentionConfig retention_config_from_env() {
  RetentionConfig c;
  c.archive_dir = archive_dir_from_text(view(env::get("NILVO_LOG_ARCHIVE_DIR")));
  c.retain_days = retain_days_from_text(view(env::get("NILVO_DB_RETAIN_DAYS")));
  c.archive_days = archive_days_from_text(view(env::get("NILVO_LOG_ARCHIVE_DAYS")));
  return c;
}

}  // namespace nilvo::signal_server
