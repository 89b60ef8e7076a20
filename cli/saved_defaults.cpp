/*
 * Turns a settings record into option defaults and attaches them to command line options. The
 * small filters in front drop a missing or unacceptable value, and saved_defaults_of runs the
 * record through them. The with_saved_* functions then hang the outcome on an option and extend
 * its help, and hand the option back untouched when there is nothing saved.
 */
#include "cli/saved_defaults.hpp"

#include "cli/command_tree.hpp"
#include "cli/tree_helpers.hpp"
#include "cli/value_sets.hpp"
#include "core/env.hpp"
#include "settings/setting_ranges.hpp"
#include "settings/speed_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace nilvo::cli {

namespace {

// The match is exact, case included: a saved "QUIC" is dropped when the list holds "quic". The key
// is carried along because the help text names the setting.
SavedOption word_in(std::string_view key, const std::optional<std::string>& v, std::span<const std::string_view> words) {
  if (!v || std::find(words.begin(), words.end(), *v) == words.end()) return std::nullopt;
  return SavedValue{std::string(key), *v};
}

// Trimming serves the emptiness test alone. A value of blanks gives nothing, while " data " is
// kept with its spaces.
SavedOption text_of(std::string_view key, const std::optional<std::string>& v) {
  if (!v || core::env::trim_ascii(*v).empty()) return std::nullopt;
  return SavedValue{std::string(key), *v};
}

// A saved false gives the same as an unset one, so a setting can switch a flag on but not off.
SavedOption flag_of(std::string_view key, const std::optional<bool>& v) {
  if (!v || !*v) return std::nullopt;
  return SavedValue{std::string(key), "true"};
}

// The key does two jobs, naming the setting and selecting its range. A number outside the range is
// dropped, not clamped to the nearest bound.
SavedOption count_of(std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v || !settings::within_setting_range(key, *v)) return std::nullopt;
  return SavedValue{std::string(key), std::to_string(*v)};
}

// Bad entries are left out one by one; the rest keep their order, duplicates included.
std::vector<std::string> addresses_of(const std::optional<std::vector<std::string>>& v) {
  std::vector<std::string> out;
  if (!v) return out;
  for (const auto& a : *v) {
    if (is_plain_ip(a)) out.push_back(a);
  }
  return out;
}

// The setting speedtest_transport is checked against this list and not against kTransportNames.
constexpr std::array<std::string_view, 2> kSpeedtestTransports{"quic", "https"};

}  // namespace

SavedDefaults saved_defaults_of(const settings::AppSettings& s) {
  SavedDefaults d;
  d.transport = word_in("transport", s.transport, kTransportNames);
  d.cipher = word_in("cipher", s.cipher, kCipherNames);
  d.compress = word_in("compress_codec", s.compress_codec, kCompressNames);
  d.compress_level = word_in("compress_level", s.compress_level, kCompressLevelNames);
  if (s.bandwidth_mbps && *s.bandwidth_mbps != 0 && !settings::speed_limit_problem(*s.bandwidth_mbps)) {
    d.bandwidth = SavedValue{"bandwidth_mbps", fmt::format("{}", *s.bandwidth_mbps)};
  }
  d.multiconnect = flag_of("multiconnect", s.multiconnect);
  d.interfaces = addresses_of(s.selected_ifaces);
  // One connection policy: force_turn wins over relay, relay over no_fallback.
  if (s.force_turn.value_or(false)) {
    // With force_turn and relay both saved as true, tag_force_turn alone is filled, so at most one
    // of the three policy flags becomes a default.
    d.tag_force_turn = flag_of("force_turn", s.force_turn);
  } else if (s.relay.value_or(false)) {
    d.tag_relay = flag_of("relay", s.relay);
  } else {
    d.tag_no_fallback = flag_of("no_fallback", s.no_fallback);
  }
  d.out_dir = text_of("out_dir", s.out_dir);
  d.mirror_s3 = text_of("web_seed_s3", s.web_seed_s3);
  d.words = flag_of("gen_words", s.gen_words);
  // A server of the desktop app's list is named, not addressed: only an address is a --server.
  if (s.speedtest_server && s.speedtest_server->find("://") != std::string::npos)
    d.speedtest_server = text_of("speedtest_server", s.speedtest_server);
  d.speedtest_transport = word_in("speedtest_transport", s.speedtest_transport, kSpeedtestTransports);
  d.speedtest_streams = count_of("speedtest_streams", s.speedtest_streams);
  d.speedtest_secs = count_of("speedtest_secs", s.speedtest_secs);
  d.speedtest_multiconnect = flag_of("speedtest_multiconnect", s.speedtest_multiconnect);
  d.cloud_quic = flag_of("cloud_quic", s.cloud_quic);
  d.cloud_dest_dir = text_of("cloud_dest_dir", s.cloud_dest_dir);
  d.s3_parallelism = count_of("s3_parallelism", s.s3_parallelism);
  d.s3_dest_dir = text_of("s3_dest_dir", s.s3_dest_dir);
  // The address list counts only while s3_multipath is on; a list left behind with it off or unset
  // is ignored.
  if (s.s3_multipath.value_or(false)) d.s3_interfaces = addresses_of(s.s3_ifaces);
  return d;
}

SavedDefaults saved_defaults() { return saved_defaults_of(settings::load_settings_with_defaults()); }

namespace {

// Appends to the help the option already has, so call it once per option; a second call would add
// a second note.
void say_saved(CLI::Option* option, std::string_view key, std::string_view value) {
  std::string help = option->get_description();
  help += fmt::format("{}(here: {}, the saved `{}` setting)", help.empty() ? "" : " ", value, key);
  option->description(help);
}

}  // namespace

CLI::Option* with_saved_default(CLI::Option* option, const SavedOption& saved) {
  if (!saved) return option;
  with_default(option, saved->value);
  // An option that takes no argument is a flag. Its stored value "true" reads as "on" in the help.
  say_saved(option, saved->key, option->get_expected_max() == 0 ? "on" : saved->value);
  return option;
}

CLI::Option* with_saved_fallback(CLI::Option* option, const SavedOption& saved) {
  if (!saved) return option;
  // default_str records the text without running the option's callback, so the option still counts
  // as not given.
  option->default_str(saved->value);
  say_saved(option, saved->key, saved->value);
  return option;
}

CLI::Option* with_saved_list(CLI::Option* option, std::string_view key, const std::vector<std::string>& saved) {
  if (saved.empty()) return option;
  std::string joined;
  for (const auto& v : saved) joined += (joined.empty() ? "" : ",") + v;
  option->default_str(joined);  // read when the option is absent (Matches::addresses)
  say_saved(option, key, joined);
  return option;
}

}  // namespace nilvo::cli
