/*
 * Translates between the settings file's optional words and the typed fields spread over GuiApp
 * and its tabs, and decides when a change is written. `apply_settings` fills the fields and then
 * publishes them to the engine; `settings_snapshot` goes the other way and is the base of each
 * comparison and save. A save is due when the snapshot's JSON differs from the saved text and the
 * profile is unchanged. `take_pending_save` claims such a change in the caller's thread, and
 * `write_pending` lays just the changed fields over the file, in a pool job during frames or
 * directly at exit.
 */
#include "gui/app/settings_mirror.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/runner/engine_switches.hpp"
#include "core/format_bytes.hpp"
#include "core/profile_key.hpp"
#include "core/userdirs.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/settings_drafts.hpp"
#include "gui/app/tag_prefs.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/setting_words.hpp"
#include "transport/tls_policy.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace nilvo::gui {

namespace {

// A word's position is the number the record's field holds, so "https" is 2 in `s.transport`. A
// new order in a table would change the meaning of numbers already held in the fields.
constexpr std::array<std::string_view, 3> kTransports = {"auto", "quic", "https"};
constexpr std::array<std::string_view, 3> kCodecs = {"off", "zstd", "lz4"};
constexpr std::array<std::string_view, 3> kLevels = {"fast", "default", "max"};

template <std::size_t N>
std::optional<std::uint8_t> index_of(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// An absent or unknown word leaves the field as it was, so a misspelt value in the file does not
// reset a setting.
template <std::size_t N>
void apply_word(std::uint8_t& field, const std::array<std::string_view, N>& names, const std::optional<std::string>& v) {
  if (!v) return;
  if (auto i = index_of(names, *v)) field = *i;
}

// An empty text counts as absent: a file with "" for the hub or a folder keeps the record's
// present value.
void replace_if_text(std::string& field, const std::optional<std::string>& v) {
  if (v && !v->empty()) field = *v;
}

template <class T>
void copy_if(T& field, const std::optional<T>& v) {
  if (v) field = *v;
}

// Counts start at 1: with a limit of 32, a stored 0 becomes 1 and 40 becomes 32.
std::uint64_t clamp_count(std::uint64_t v, std::uint64_t hi) { return std::clamp<std::uint64_t>(v, 1, hi); }

// The engine's process-wide switches from the record's settings, by the one rule of all three
// programs (agent/runner/engine_switches.hpp); the verification switch is the record's field,
// not the cell it is about to set.
void publish_engine_cells(const GuiApp& app) {
  transport::set_cipher_pref(transport::cipher_pref_from_byte(app.settings.cipher));
  settings::AppSettings record = settings_snapshot(app);
  record.enforce_verification = app.settings.enforce_verification;
  agent::apply_engine_switches(agent::engine_switches(record));
}

}  // namespace

void apply_settings(GuiApp& app, const settings::AppSettings& in) {
  auto& s = app.settings;
  s.settings_rev = in.settings_rev;
  replace_if_text(s.language, in.language);
  replace_if_text(s.signal, in.signal);
  apply_word(s.transport, kTransports, in.transport);
  apply_word(s.cipher, settings::kCipherWords, in.cipher);
  copy_if(s.relay, in.relay);
  copy_if(s.no_fallback, in.no_fallback);
  copy_if(s.allow_fanout, in.allow_fanout);
  copy_if(s.web_seed_s3, in.web_seed_s3);
  copy_if(s.force_turn, in.force_turn);
  copy_if(s.multiconnect, in.multiconnect);
  copy_if(s.selected_ifaces, in.selected_ifaces);
  copy_if(s.bandwidth_mbps, in.bandwidth_mbps);
  // `last_codec` remembers the last codec other than "off". Loading "lz4" sets both fields to 2;
  // loading "off" sets `compress_codec` to 0 and leaves `last_codec` alone.
  if (in.compress_codec) {
    if (auto codec = index_of(kCodecs, *in.compress_codec)) {
      s.compress_codec = *codec;
      if (*codec != 0) s.last_codec = *codec;
    }
  }
  apply_word(s.compress_level, kLevels, in.compress_level);
  copy_if(app.applied_dark, in.dark_mode);
  // Unlike the other words, a missing or unknown theme does not keep the present one: it follows
  // `dark_mode`, and without that becomes "auto".
  if (in.theme && (*in.theme == "auto" || *in.theme == "dark" || *in.theme == "light")) {
    s.theme = *in.theme;
  } else {
    s.theme = in.dark_mode ? (*in.dark_mode ? "dark" : "light") : "auto";
  }
  if (in.speed_units) speed_units_cell().store(*in.speed_units == "mbs" ? 1 : 0);
  if (in.storage_units) settings::publish_storage_units(in);
  copy_if(s.resume_on_start, in.resume_on_start);
  copy_if(s.auto_update, in.auto_update);
  copy_if(s.gen_words, in.gen_words);
  copy_if(s.show_start_page, in.show_start_page);
  copy_if(s.tag_enabled, in.tag_enabled);
  copy_if(s.share_usage, in.share_usage);
  copy_if(s.share_diagnostics, in.share_diagnostics);
  copy_if(s.diagnostics_enabled, in.diagnostics_enabled);
  // The security level is always applied: a missing or unknown word means "not chosen".
  const auto level = in.security_profile ? index_of(settings::kSecurityProfileWords, *in.security_profile) : std::nullopt;
  // The value 3 marks "not chosen": `settings_snapshot` writes the profile only for 0 to 2, so it
  // stays absent in the file. `security_choice` keeps its earlier value in that case.
  app.security_level = level.value_or(3);
  if (level) app.security_choice = *level;
  copy_if(s.enforce_verification, in.enforce_verification);
  replace_if_text(s.out_dir, in.out_dir);
  replace_if_text(app.cloud_tab.dest_dir, in.cloud_dest_dir);
  copy_if(app.cloud_tab.quic, in.cloud_quic);
  apply_word(app.cloud_tab.http_mode, settings::kHttpModeWords, in.cloud_http_mode);
  replace_if_text(app.storage_tab.dest_dir, in.s3_dest_dir);
  if (in.s3_parallelism) app.storage_tab.parallelism = clamp_count(*in.s3_parallelism, 32);
  // The two settings are taken as a pair: when only one is present, the other is reset. A file
  // with just `s3_multipath` leaves an empty adapter list, which the snapshot writes, whereas an
  // unset list is left out.
  if (in.s3_multipath || in.s3_ifaces) {
    app.storage_tab.multipath = in.s3_multipath.value_or(false);
    app.storage_tab.ifaces = in.s3_ifaces.value_or(std::vector<std::string>{});
  }
  replace_if_text(app.speedtest_page.server, in.speedtest_server);
  if (in.speedtest_transport) app.speedtest_page.https = *in.speedtest_transport == "https";
  if (in.speedtest_streams) app.speedtest_page.streams = clamp_count(*in.speedtest_streams, 16);
  if (in.speedtest_secs) app.speedtest_page.secs = clamp_count(*in.speedtest_secs, 20);
  copy_if(app.speedtest_page.multiconnect, in.speedtest_multiconnect);
  if (in.hw_bench) app.speedtest_page.bench_report = *in.hw_bench;

  // Must follow the assignments above, because it takes a snapshot of the record; called earlier,
  // it would hand the engine the previous values.
  publish_engine_cells(app);
  set_ui_language(s.language);
}

settings::AppSettings settings_snapshot(const GuiApp& app) {
  const auto& s = app.settings;
  settings::AppSettings out;
  // A missing or zero revision goes out as 1.
  out.settings_rev = s.settings_rev && *s.settings_rev != 0 ? *s.settings_rev : 1u;
  out.language = s.language;
  out.signal = s.signal;
  // The cap keeps the index inside the table: a transport field of 7 would be written as "https",
  // the last word, instead of reading past the end.
  out.transport = std::string(kTransports[std::min<std::size_t>(s.transport, 2)]);
  out.cipher = std::string(settings::kCipherWords[std::min<std::size_t>(s.cipher, 3)]);
  out.relay = s.relay;
  out.no_fallback = s.no_fallback;
  out.allow_fanout = s.allow_fanout;
  out.web_seed_s3 = s.web_seed_s3;
  out.force_turn = s.force_turn;
  out.multiconnect = s.multiconnect;
  out.selected_ifaces = s.selected_ifaces;
  out.bandwidth_mbps = s.bandwidth_mbps;
  out.compress_codec = std::string(kCodecs[std::min<std::size_t>(s.compress_codec, 2)]);
  out.compress_level = std::string(kLevels[std::min<std::size_t>(s.compress_level, 2)]);
  out.dark_mode = app.applied_dark;
  out.theme = s.theme;
  out.speed_units = speed_units_cell().load() == 1 ? "mbs" : "mbps";
  out.storage_units = std::string(core::storage_units_word(core::storage_units_in_use()));
  out.resume_on_start = s.resume_on_start;
  out.show_start_page = s.show_start_page;
  out.auto_update = s.auto_update;
  out.tag_enabled = s.tag_enabled;
  out.gen_words = s.gen_words;
  out.share_usage = s.share_usage;
  out.share_diagnostics = s.share_diagnostics;
  out.diagnostics_enabled = s.diagnostics_enabled;
  if (app.security_level <= 2) out.security_profile = std::string(settings::kSecurityProfileWords[app.security_level]);
  // Read from the engine's cell and not from `s.enforce_verification`, so the file records what
  // the engine is using. `publish_engine_cells` has to override this value for that reason.
  out.enforce_verification = agent::enforce_verification();
  out.out_dir = s.out_dir;
  out.cloud_dest_dir = app.cloud_tab.dest_dir;
  out.cloud_quic = app.cloud_tab.quic;
  // A mode outside the known words is left out of the record rather than capped to a neighbouring
  // one.
  if (app.cloud_tab.http_mode <= 2) out.cloud_http_mode = std::string(settings::kHttpModeWords[app.cloud_tab.http_mode]);
  out.s3_dest_dir = app.storage_tab.dest_dir;
  out.s3_parallelism = app.storage_tab.parallelism;
  out.s3_multipath = app.storage_tab.multipath;
  if (app.storage_tab.ifaces) out.s3_ifaces = *app.storage_tab.ifaces;
  out.speedtest_server = app.speedtest_page.server;
  out.speedtest_transport = app.speedtest_page.https ? "https" : "quic";
  out.speedtest_streams = app.speedtest_page.streams;
  out.speedtest_secs = app.speedtest_page.secs;
  out.speedtest_multiconnect = app.speedtest_page.multiconnect;
  if (app.speedtest_page.bench_report) out.hw_bench = *app.speedtest_page.bench_report;
  return out;
}

std::string settings_json(const GuiApp& app) { return settings::settings_to_json(settings_snapshot(app)); }

void mark_settings_saved(GuiApp& app) {
  app.saved_settings = settings_snapshot(app);
  app.saved_settings_json = settings::settings_to_json(app.saved_settings);
}

// The key generation is compared only when a key is held now and was held at loading; with no key
// on either side the account alone decides. `take_pending_save` asks this first, so that settings
// loaded for one account are not written after a switch to another.
bool settings_profile_current(const GuiApp& app) {
  const auto account = core::active_account();
  const auto key = core::held_profile_key();
  const bool held = key.has_value();
  return account == app.settings_account && held == app.key_held && (!held || key->gen == app.key_generation);
}

namespace {

// The record to write, if one is due: the fields that changed since the last save, and the
// record they changed to (which becomes the saved one).
struct PendingSave {
  settings::AppSettings before, after;
};

// Claims the change: the saved record and its JSON move on to the new state before anything is
// written, so the next frame finds no difference and does not queue the same write twice.
std::optional<PendingSave> take_pending_save(GuiApp& app) {
  if (!settings_profile_current(app)) return std::nullopt;
  settings::AppSettings now = settings_snapshot(app);
  std::string json = settings::settings_to_json(now);
  if (json == app.saved_settings_json) return std::nullopt;
  // The former saved record has to be moved out before the next line overwrites it, as it is the
  // "before" side of the field comparison.
  PendingSave pending{std::move(app.saved_settings), now};
  app.saved_settings = std::move(now);
  app.saved_settings_json = std::move(json);
  return pending;
}

// Works from `pending` alone and does not touch GuiApp, so a pool thread can run it while the
// frames go on changing the record.
std::expected<void, std::string> write_pending(const PendingSave& pending) {
  return settings::update_settings([&](settings::AppSettings& file) -> std::expected<void, std::string> {
    settings::apply_changed_fields(file, pending.before, pending.after);
    return {};
  });
}

// Takes the record by value: the coroutine outlives the frame that spawned it, and a reference to
// the caller's local would dangle.
boost::asio::awaitable<void> write_pending_job(PendingSave pending) {
  auto writing = runtime::run_blocking([p = std::move(pending)] { return write_pending(p); });
  (void)co_await std::move(writing);  // a failed write waits for the next change
}

}  // namespace

std::expected<void, std::string> save_settings(GuiApp& app) {
  auto pending = take_pending_save(app);
  if (!pending) return {};
  return write_pending(*pending);
}

void autosave_settings(GuiApp& app, Frame&) {
  if (!app.services.runtime) {
    (void)save_settings(app);
    return;
  }
  // Checked before `take_pending_save`, which already marks a change as saved: claimed while a job
  // runs and then dropped, it would not be written. Left unclaimed, it still differs in a later
  // frame.
  if (app.settings_save_job && !app.settings_save_job->is_finished()) return;
  auto pending = take_pending_save(app);
  if (!pending) return;
  app.settings_save_job = app.services.runtime->spawn(write_pending_job(std::move(*pending)));
}

// Saves through `save_settings` and not the autosave job, so this write has finished or failed
// before the chat preferences are flushed.
void on_exit(GuiApp& app) {
  // A running speed test and hardware test stop before the settings are written.
  app.speedtest_page.job->control.cancel->store(true);
  app.speedtest_page.bench_stop->store(true);
  // What is still typed into the Connection section is saved with the rest, when it can be.
  (void)take_drafts(app);
  (void)save_settings(app);
  flush_chat_prefs(app);
}

}  // namespace nilvo::gui
