/*
 * Turns NILVO_ environment variables into typed settings for connecting, sending, receiving and
 * fault injection. Small readers name the variable, and many pass its text to a parse function
 * that holds the default and the range, so those rules work on any text without touching the
 * environment. A number that does not parse yields a default, zero or an absent value, and no
 * error is raised. Nothing is stored here: each reader asks core::env again when called.
 */
#include "agent/base/settings.hpp"

#include "core/env.hpp"
#include "core/userdirs.hpp"
#include "runtime/clock.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <limits>

namespace nilvo::agent {

namespace {

// The result points into the argument's string. Callers pass a temporary, which lives until the
// end of the full expression, so the view may go straight into a parse function but must not be
// kept in a variable.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// Changes only A to Z, whatever the locale; the bytes of multi-byte characters stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value trimmed of Unicode white space is exactly `word`.
bool trimmed_is(const char* name, std::string_view word) {
  auto v = core::env::get(name);
  return v && core::trim_unicode_space(*v) == word;
}

}  // namespace

// --- connection --------------------------------------------------------------------------------

std::vector<TurnServer> turn_config_from_env() {
  std::vector<TurnServer> out;
  auto urls = core::env::get("NILVO_TURN_URL");
  if (!urls || core::trim_unicode_space(*urls).empty()) return out;
  std::string username;
  std::string credential;
  auto secret = core::env::get("NILVO_TURN_SECRET");
  // A non-blank secret takes precedence over the fixed user name and password. The credential is
  // made once, from the current time, and shared by every URL in the list.
  if (secret && !core::trim_unicode_space(*secret).empty()) {
    auto made = turn_server_with_secret({}, core::trim_unicode_space(*secret), 3600, runtime::unix_now());
    username = std::move(made.username);
    credential = std::move(made.credential);
  } else {
    username = core::env::get("NILVO_TURN_USER").value_or("");
    credential = core::env::get("NILVO_TURN_PASS").value_or("");
  }
  std::string_view rest = *urls;
  // Blank entries are skipped: "a, ,b" yields servers a and b. Without a comma, substr takes the
  // whole rest, so the last entry is added before the loop ends.
  for (;;) {
    const auto comma = rest.find(',');
    const auto entry = core::trim_unicode_space(rest.substr(0, comma));
    if (!entry.empty()) out.push_back(TurnServer{std::string(entry), username, credential});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

CompressSetting compress_override_from_env() {
  auto value = core::env::get("NILVO_COMPRESS");
  if (!value) return {};
  return parse_compress_setting(*value);
}

// An absent result means no limit, which only a value of 0 selects. Missing or unparsable text
// gives 8000 ms instead, so "2500" gives 2500 ms and "abc" gives 8000 ms.
std::optional<std::chrono::milliseconds> auto_https_budget(std::optional<std::string_view> value) {
  constexpr std::chrono::milliseconds kDefault{8000};
  if (!value) return kDefault;
  auto n = core::env::parse_u64(core::trim_unicode_space(*value));
  if (!n) return kDefault;
  if (*n == 0) return std::nullopt;
  // Keeps the cast to a signed count from turning a huge value negative.
  if (*n > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return kDefault;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*n));
}

std::optional<std::chrono::milliseconds> auto_https_budget_from_env() {
  return auto_https_budget(view(core::env::get("NILVO_AUTO_HTTPS_BUDGET_MS")));
}

// On when unset; only "0" turns it off, whereas full_redial_enabled needs an explicit "1".
bool reconnect_promotes_first_rung() { return !trimmed_is("NILVO_RECONNECT_FIRST_RUNG", "0"); }

bool direct_upgrade_allowed() {
  auto value = core::env::get("NILVO_QUIC_DIRECT_UPGRADE");
  if (!value) return true;
  const std::string w = setting_word(*value);
  return !(w == "false" || w == "off" || w == "0");
}

std::uint8_t parse_upgrade_lanes(std::optional<std::string_view> value) {
  constexpr std::uint8_t kDefaultLanes = 1;
  if (!value) return kDefaultLanes;
  auto n = core::env::parse_u64(core::env::trim_ascii(*value));
  // The range is checked before narrowing to 8 bits, so "16" gives 16 while "0" and "17" both give
  // 1, and no larger number can wrap into range.
  if (!n || *n < 1 || *n > 16) return kDefaultLanes;
  return static_cast<std::uint8_t>(*n);
}

std::uint8_t upgrade_lanes_from_env() { return parse_upgrade_lanes(view(core::env::get("NILVO_QUIC_LANES"))); }

std::uint16_t mc_udp_port_from_env() { return parse_port_setting(view(core::env::get("NILVO_MC_UDP_PORT"))); }

std::string stun_url_from_env() {
  auto value = core::env::get("NILVO_STUN_URL");
  if (value) {
    auto t = core::trim_unicode_space(*value);
    // A blank value counts as unset and leads to the default server.
    if (!t.empty()) return std::string(t);
  }
  return std::string(kDefaultStunUrl);
}

std::uint16_t parse_port_setting(std::optional<std::string_view> text) {
  if (!text) return 0;
  auto n = core::env::parse_u64(core::trim_unicode_space(*text));
  // Port 0 stands for no usable setting: "65536" gives 0 rather than wrapping in the 16-bit cast.
  if (!n || *n > 65535) return 0;
  return static_cast<std::uint16_t>(*n);
}

std::uint16_t https_port_setting() { return parse_port_setting(view(core::env::get("NILVO_HTTPS_PORT"))); }

std::optional<std::string> relay_tcp_setting() {
  auto v = core::env::get("NILVO_RELAY_TCP");
  if (!v) return std::nullopt;
  auto trimmed = core::trim_unicode_space(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> advertise_ip_setting() { return core::env::get("NILVO_ADVERTISE_IP"); }

bool full_redial_enabled() { return trimmed_is("NILVO_HTTPS_FULL_REDIAL", "1"); }

std::optional<std::string> lan_advertise_setting() { return core::env::get("NILVO_LAN_ADVERTISE"); }

// --- sending -----------------------------------------------------------------------------------

std::uint64_t parse_stream_count(std::optional<std::string_view> value) {
  constexpr std::uint64_t kDefaultStreams = 8;
  if (!value) return kDefaultStreams;
  auto n = core::env::parse_u64(*value);
  // Out-of-range counts are not clamped: "32" gives 32, but "33" gives the default 8.
  if (!n || *n < 1 || *n > 32) return kDefaultStreams;
  return *n;
}

std::uint64_t sender_stream_count() { return parse_stream_count(view(core::env::get("NILVO_STREAMS"))); }

bool parse_fec_flag(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string t = lower_ascii(core::env::trim_ascii(*value));
  // Off when unset or blank; any word other than these turns it on, so " OFF " is off but "no" is
  // on.
  return !(t.empty() || t == "0" || t == "off" || t == "false");
}

bool fec_env_on() { return parse_fec_flag(view(core::env::get("NILVO_FEC"))); }

std::uint32_t parse_fec_overhead(std::optional<std::string_view> value) {
  constexpr std::uint32_t kDefaultOverhead = 2;
  if (!value) return kDefaultOverhead;
  auto v = core::env::parse_u64(core::env::trim_ascii(*value));
  // Only the 32-bit range is enforced. Zero is accepted as a real value, and so are numbers above
  // 100.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return kDefaultOverhead;
  return static_cast<std::uint32_t>(*v);
}

std::uint32_t fec_overhead_percent() { return parse_fec_overhead(view(core::env::get("NILVO_FEC_OVERHEAD"))); }

bool parse_switch_on_unless_zero(std::optional<std::string_view> value) {
  if (!value) return true;
  // Unicode white space around the value: ASCII blanks cover what a shell can set sensibly;
  // the no-break and other wide spaces are stripped too.
  std::string_view t = core::env::trim_ascii(*value);
  // Removes one kind of space from both ends until neither end has it. Trimming ASCII blanks after
  // each round lets it reach a further copy that lay behind them.
  auto strip = [&](std::string_view ws) {
    bool again = true;
    while (again) {
      again = false;
      if (t.size() >= ws.size() && t.substr(0, ws.size()) == ws) {
        t.remove_prefix(ws.size());
        again = true;
      }
      // The size is tested again because the prefix step may have shortened the text; otherwise
      // the start offset could wrap and substr would throw.
      if (t.size() >= ws.size() && t.substr(t.size() - ws.size()) == ws) {
        t.remove_suffix(ws.size());
        again = true;
      }
      t = core::env::trim_ascii(t);
    }
  };
  for (std::string_view ws : {"\u00a0", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                              "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                              "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u0085",
                              "\u1680"})
    strip(ws);
  // Compares text, not a number, so an empty value and "00" both leave the switch on.
  return t != "0";
}

bool compress_gate_enabled() { return parse_switch_on_unless_zero(view(core::env::get("NILVO_COMPRESS_GATE"))); }

bool compress_autolevel_enabled() {
  return parse_switch_on_unless_zero(view(core::env::get("NILVO_COMPRESS_AUTOLEVEL")));
}

// Only the variable's presence counts, so setting it to "0" also turns the output on.
bool debug_mc() { return core::env::get("NILVO_DEBUG_MC").has_value(); }

bool debug_compress() { return core::env::get("NILVO_DEBUG_COMPRESS").has_value(); }

// --- receiving ---------------------------------------------------------------------------------

std::uint64_t parse_chunk_timeout(std::optional<std::string_view> value) {
  if (!value) return kDefaultChunkTimeoutSecs;
  auto n = core::env::parse_u64(core::env::trim_ascii(*value));
  // Zero gives the default too, so it cannot be used to switch the timeout off.
  if (!n || *n == 0) return kDefaultChunkTimeoutSecs;
  return *n;
}

std::uint64_t chunk_timeout() { return parse_chunk_timeout(view(core::env::get("NILVO_CHUNK_TIMEOUT_SECS"))); }

bool web_seed_allow_local() {
  auto v = core::env::get("NILVO_WEBSEED_ALLOW_LOCAL");
  if (!v) return false;
  // Off unless asked for explicitly. The text is not trimmed, so " 1" stays off, while "TRUE" is
  // accepted.
  return *v == "1" || lower_ascii(*v) == "true";
}

// Three outcomes: an empty outer optional means no setting was read, an empty inner one means no
// deadline, and otherwise the inner one holds the seconds. Callers must test the outer level
// first.
std::optional<std::optional<std::chrono::seconds>> web_seed_pull_deadline() {
  auto n = core::env::u64("NILVO_WEBSEED_PULL_SECS");
  if (!n) return std::nullopt;
  // The inner type is spelled out because returning nullopt would empty the outer optional and
  // read as not set.
  if (*n == 0) return std::optional<std::chrono::seconds>{};
  // Far beyond any pass; keeps the time arithmetic clear of overflow.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  // Larger values are clamped, not rejected, so a huge setting still acts as a very long deadline.
  return std::optional<std::chrono::seconds>(std::chrono::seconds(std::min(*n, kMax)));
}

// Hands over both texts unparsed, each absent when its variable is unset.
ChunkSizeSettings chunk_size_settings() {
  return ChunkSizeSettings{core::env::get("NILVO_MC_CHUNK"), core::env::get("NILVO_CV_LAYER_GRAIN")};
}

std::optional<std::filesystem::path> receipt_dir() {
  auto v = core::env::get_nonempty("NILVO_RECEIPT_DIR");
  if (!v) return std::nullopt;
  return std::filesystem::path(std::string(core::env::trim_ascii(*v)));
}

bool nic_hint_enabled() {
  auto v = core::env::get("NILVO_NIC_HINT");
  return !(v && core::env::trim_ascii(*v) == "0");
}

// --- fault injection ---------------------------------------------------------------------------

std::uint64_t parse_fec_drop_every(std::optional<std::string_view> value) {
  if (!value) return 0;
  // Missing or unparsable text gives 0.
  return core::env::parse_u64(core::env::trim_ascii(*value)).value_or(0);
}

FaultInjection fault_injection() {
  FaultInjection f;
  // An unset variable leaves the member at its own default, while unparsable text sets it to 0.
  if (auto v = core::env::get("NILVO_TEST_KILL_SUBFLOW_AFTER")) f.kill_subflow_after = core::env::parse_i64(*v).value_or(0);
  f.fec_drop_every = parse_fec_drop_every(view(core::env::get("NILVO_TEST_FEC_DROP_EVERY")));
  if (auto v = core::env::get_nonempty("NILVO_TEST_STOP_AFTER_CHUNKS"))
    f.stop_after_chunks = core::env::parse_i64(*v).value_or(0);
  return f;
}

}  // namespace nilvo::agent
