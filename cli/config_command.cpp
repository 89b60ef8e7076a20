/*
 * Carries out `nilvo config`: a parsed ConfigCommand becomes either text to print or a changed
 * settings file. run_config_command is the entry; it hands the command to config_command_output on
 * a blocking thread, then prints the text and any note. The table kSettingKeys drives key lookup,
 * conversion of typed values and listing. A change follows one path: convert the value, take the
 * settings lock, load the settings as JSON, edit one key, pass the schema, save. Errors are sorted
 * into refusals of what was typed and failures of the profile or its file.
 */
#include "cli/config_command.hpp"

#include "cli/command_tree.hpp"
#include "cli/console.hpp"
#include "cli/sanitize.hpp"
#include "cli/saved_hub.hpp"
#include "core/env.hpp"
#include "core/hub_address.hpp"
#include "core/userdirs.hpp"
#include "locales/locales.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/app_settings.hpp"
#include "settings/setting_ranges.hpp"
#include "settings/setting_words.hpp"
#include "settings/speed_limit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace nilvo::cli {

namespace {

using K = SettingKind;

// These three names select extra checks by comparison with a row's key. Each must match its
// spelling in kSettingKeys, or the check is skipped without any error.
constexpr std::string_view kSignalKey = "signal";
constexpr std::string_view kLanguageKey = "language";
constexpr std::string_view kBandwidthKey = "bandwidth_mbps";
// Said beside `config get signal`: the value is the default hub of every command.
constexpr std::string_view kSavedHubNote =
    "nilvo: note: send, recv, batch, tag, cloud and speedtest dial this hub unless --signal names another\n";
// Said beside `config set` of a key the command line does not read, so that a user does not take
// the change for one to nilvo (the keys it reads are its options' defaults, saved_defaults.hpp,
// and the start-up's switches).
struct UnreadKey {
  std::string_view key;
  // Starts with a space, because unread_key_note puts it directly behind the key: "nilvo: note:
  // theme is the look of the desktop app…".
  std::string_view note;
};
constexpr std::string_view kTagPolicyNote =
    " is read by nilvo's tag transfers only (tag send, tag offers accept, tag listen); send, recv and batch take "
    "--relay, --no-relay-fallback and --force-turn";
constexpr UnreadKey kUnreadKeys[] = {
    {"language", " is the desktop app's and the web page's: nilvo prints English"},
    {"relay", kTagPolicyNote},
    {"no_fallback", kTagPolicyNote},
    {"force_turn", kTagPolicyNote},
    {"allow_fanout",
     " is the desktop app's: its sends let several receivers share one code; nilvo send always takes one receiver "
     "per code"},
    {"dark_mode", " is the look of the desktop app and the web page; nilvo does not read it"},
    {"theme", " is the look of the desktop app and the web page; nilvo does not read it"},
    {"speed_units",
     " is the desktop app's and the web page's; nilvo shows rates in bytes per second, in the steps of storage_units"},
    {"resume_on_start", " is the desktop app's; nilvo does not read it"},
    {"show_start_page", " is the desktop app's and the web page's; nilvo does not read it"},
    {"auto_update", " is the desktop app's; nilvo does not read it"},
    {"tag_enabled", " keeps nilvod's tag inbox running (nilvo tag enable and disable set it); nilvo does not read it"},
};

// nullopt means there is nothing to say, which covers the keys that nilvo reads as well as unknown
// ones. The text ends with its own newline, ready to print.
std::optional<std::string> unread_key_note(std::string_view key) {
  for (const auto& k : kUnreadKeys) {
    if (k.key == key) return "nilvo: note: " + std::string(key) + std::string(k.note) + "\n";
  }
  return std::nullopt;
}

// The word lists live at namespace scope because the rows of kSettingKeys refer to them instead of
// holding copies. They are matched exactly, so "ZSTD" is not "zstd".
constexpr std::array<std::string_view, 3> kTransportWords{"auto", "quic", "https"};
constexpr std::array<std::string_view, 3> kCodecWords{"off", "zstd", "lz4"};
constexpr std::array<std::string_view, 3> kLevelWords{"fast", "default", "max"};
constexpr std::array<std::string_view, 3> kThemeWords{"auto", "light", "dark"};
constexpr std::array<std::string_view, 2> kSpeedUnitWords{"mbps", "mbs"};
constexpr std::array<std::string_view, 3> kStorageUnitWords{"mb", "gb", "mib"};
constexpr std::array<std::string_view, 2> kSpeedtestTransportWords{"quic", "https"};

// The order of the rows is the order in `config list` and in the error for an unknown key. An
// empty word list means that the kind alone, or a check by key, decides what is valid. The count
// has to follow the rows: one too low does not compile, one too high leaves a row with an empty
// key.
const std::array<SettingSpec, 42> kSettingKeys{{
    {"language", K::Text, {}},
    {"signal", K::Text, {}},
    {"transport", K::Text, kTransportWords},
    {"cipher", K::Text, settings::kCipherWords},
    {"relay", K::Bool, {}},
    {"no_fallback", K::Bool, {}},
    {"allow_fanout", K::Bool, {}},
    {"web_seed_s3", K::Text, {}},
    {"force_turn", K::Bool, {}},
    {"multiconnect", K::Bool, {}},
    {"selected_ifaces", K::TextList, {}},
    {"bandwidth_mbps", K::Number, {}},
    {"compress_codec", K::Text, kCodecWords},
    {"compress_level", K::Text, kLevelWords},
    {"dark_mode", K::Bool, {}},
    {"theme", K::Text, kThemeWords},
    {"speed_units", K::Text, kSpeedUnitWords},
    {"storage_units", K::Text, kStorageUnitWords},
    {"resume_on_start", K::Bool, {}},
    {"show_start_page", K::Bool, {}},
    {"auto_update", K::Bool, {}},
    {"tag_enabled", K::Bool, {}},
    {"gen_words", K::Bool, {}},
    {"share_usage", K::Bool, {}},
    {"share_diagnostics", K::Bool, {}},
    {"diagnostics_enabled", K::Bool, {}},
    {"security_profile", K::Text, settings::kSecurityProfileWords},
    {"enforce_verification", K::Bool, {}},
    {"out_dir", K::Text, {}},
    {"cloud_dest_dir", K::Text, {}},
    {"cloud_quic", K::Bool, {}},
    {"cloud_http_mode", K::Text, settings::kHttpModeWords},
    {"s3_dest_dir", K::Text, {}},
    {"s3_parallelism", K::Integer, {}},
    {"s3_multipath", K::Bool, {}},
    {"s3_ifaces", K::TextList, {}},
    {"speedtest_server", K::Text, {}},
    {"speedtest_transport", K::Text, kSpeedtestTransportWords},
    {"speedtest_streams", K::Integer, {}},
    {"speedtest_secs", K::Integer, {}},
    {"speedtest_multiconnect", K::Bool, {}},
    {"hw_bench", K::AppWritten, {}},
}};

std::string joined(std::span<const std::string_view> words, std::string_view separator) {
  std::string out;
  for (auto w : words) {
    // A text that is still empty marks the first word, so no separator goes before it: "mbps" and
    // "mbs" with ", " give "mbps, mbs". This relies on the first word not being empty.
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

std::string in_quotes(std::string_view value) { return "'" + std::string(value) + "'"; }

// The stored value of `key`, when the object holds one that is not null.
const nlohmann::json* stored(const nlohmann::json& settings, std::string_view key) {
  // The returned pointer leads into `settings`, so it is valid only while that object lives and
  // the entry stays in place. A JSON null counts as not set, the same as a missing key.
  auto it = settings.find(std::string(key));
  if (it == settings.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::span<const SettingSpec> setting_keys() { return kSettingKeys; }

// Matches the whole key with its case. The error lists each valid key on a line of its own; the
// first gets its indent from the message, the later ones from the separator.
std::expected<SettingSpec, std::string> lookup_setting_key(std::string_view key) {
  for (const auto& spec : kSettingKeys) {
    if (spec.key == key) return spec;
  }
  std::string keys;
  for (const auto& spec : kSettingKeys) keys += (keys.empty() ? "" : "\n  ") + std::string(spec.key);
  return std::unexpected("unknown setting " + in_quotes(key) + ". Valid keys:\n  " + keys);
}

std::expected<nlohmann::json, std::string> setting_value_from_text(const SettingSpec& spec, std::string_view value) {
  // The word list is checked before the kind, so the Text case below can store a listed word
  // without looking at it again. An empty list skips the check.
  if (!spec.allowed.empty()) {
    bool found = false;
    for (auto word : spec.allowed) found = found || word == value;
    if (!found) {
      return std::unexpected(in_quotes(value) + " is not a valid " + std::string(spec.key) +
                             " — expected one of: " + joined(spec.allowed, ", "));
    }
  }
  switch (spec.kind) {
    case K::Bool:
      // Four spellings for each side, in lower case only: "on" becomes true, while "TRUE" is
      // refused.
      if (value == "true" || value == "yes" || value == "on" || value == "1") return nlohmann::json(true);
      if (value == "false" || value == "no" || value == "off" || value == "0") return nlohmann::json(false);
      return std::unexpected(in_quotes(value) + " is not a boolean (true or false)");
    case K::Integer: {
      // parse_unsigned allows a leading plus but no minus, so "+8" becomes 8 and "-1" is refused
      // as not a whole number. A key without a range takes any value up to 2^64 - 1.
      auto n = parse_unsigned(value);
      if (!n) return std::unexpected(in_quotes(value) + " is not a whole number");
      // A value the commands would refuse or clamp is refused here, with the range they take.
      if (const auto range = settings::setting_range(spec.key); range && !settings::within_setting_range(spec.key, *n)) {
        return std::unexpected(in_quotes(value) + " is not a valid " + std::string(spec.key) +
                               " — expected a whole number from " + std::to_string(range->min) + " to " +
                               std::to_string(range->max));
      }
      return nlohmann::json(*n);
    }
    case K::Number: {
      // A non-finite number cannot be stored (the file would hold null): refused as well.
      auto n = parse_decimal(value);
      if (!n || !std::isfinite(*n)) return std::unexpected(in_quotes(value) + " is not a number");
      // The speed limit takes what the desktop's field takes: a whole number from 0 to 100000.
      if (spec.key == kBandwidthKey) {
        // Two kinds of problem get two messages: 2.5 is refused as not whole, 200000 with the
        // range. The cast to long keeps the maximum readable, since to_string on a floating-point
        // value would append six decimals.
        if (auto problem = settings::speed_limit_problem(*n)) {
          if (*problem == settings::SpeedLimitProblem::NotWhole) {
            return std::unexpected(in_quotes(value) + " is not a whole number");
          }
          return std::unexpected(in_quotes(value) + " is not a valid " + std::string(spec.key) +
                                 " — expected a whole number from 0 (no limit) to " +
                                 std::to_string(static_cast<long>(settings::kSpeedLimitMaxMbps)));
        }
      }
      return nlohmann::json(*n);
    }
    case K::Text:
      // The language is "auto" or one of the interfaces' catalogs.
      if (spec.key == kLanguageKey) {
        // The valid languages come from the locale table at run time, which is why the language
        // row in kSettingKeys has no word list. A new catalog is accepted here without a change.
        std::vector<std::string_view> languages{"auto"};
        for (const auto& row : locales::locale_table()) languages.push_back(row.code);
        if (std::find(languages.begin(), languages.end(), value) == languages.end()) {
          return std::unexpected(in_quotes(value) + " is not a valid " + std::string(spec.key) +
                                 " — expected one of: " + joined(languages, ", "));
        }
      }
      // The saved hub is dialed by every later command: an address no dial can reach is refused.
      if (spec.key == kSignalKey) {
        if (auto problem = core::hub_address_problem(value)) return std::unexpected(in_quotes(value) + ": " + *problem);
      }
      return nlohmann::json(std::string(value));
    case K::TextList: {
      auto list = nlohmann::json::array();
      std::string_view rest = value;
      // Splits at commas, trims each item and drops empty ones: "a, b,,c" gives ["a","b","c"]. An
      // empty value gives an empty list, which is stored as such and is not the same as unset.
      // After a trailing comma the rest is empty, and one more pass ends the loop.
      for (;;) {
        const auto comma = rest.find(',');
        const auto item = core::env::trim_ascii(rest.substr(0, comma));
        if (!item.empty()) list.push_back(std::string(item));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return list;
    }
    // The only case that leaves the switch without returning, so the refusal below is reached for
    // values that a user may not type.
    case K::AppWritten:
      break;
  }
  return std::unexpected(in_quotes(spec.key) + " is written by the app — run `nilvo benchmark hardware` to refresh it");
}

// Turns a stored value into plain text: strings lose their quotes and list items are joined with
// commas, the form that `config set` takes, so ["a","b"] prints as a,b. Text is sanitized before
// it reaches the terminal. Other values are dumped on one line, and the replace handler keeps
// invalid UTF-8 from throwing.
std::string setting_value_text(const nlohmann::json& value) {
  if (value.is_string()) return sanitize_for_terminal(value.get<std::string>());
  if (value.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) out += (i == 0 ? "" : ",") + setting_value_text(value[i]);
    return out;
  }
  return sanitize_for_terminal(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<nlohmann::json, std::string> settings_as_json() {
  // A locked profile's settings cannot be read: its defaults are not what the user set.
  if (auto loaded = settings::load_settings(); !loaded && loaded.error().is_locked()) {
    return std::unexpected(loaded.error().display());
  }
  const std::string text = settings::settings_to_json(settings::load_settings_with_defaults());
  // With false as the last argument the parser does not throw; bad text comes back as a discarded
  // value. The check for an object lets the callers look up, set and erase keys without testing
  // the type again.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(std::string("settings could not be read as JSON"));
  return parsed;
}

namespace {

// The edited object as a settings record, or the schema's refusal.
std::expected<settings::AppSettings, std::string> schema_record(const nlohmann::json& edited) {
  // Despite its name, read_settings_file is given JSON text here and not a path. Sending the
  // edited object through this reader checks it and also yields the typed record that
  // write_settings needs.
  auto record = settings::read_settings_file(edited.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!record) return std::unexpected("rejected by the settings schema: " + record.error().message);
  return std::move(*record);
}

// A failure of the profile or its file (a locked profile, a write refused): its words tell.
std::unexpected<core::Failure> failed(std::string text) { return std::unexpected(core::Failure::from_words(std::move(text))); }
// A refusal of the key or value typed: never worth a retry, whatever words it holds.
std::unexpected<core::Failure> refused(std::string text) { return std::unexpected(core::Failure::refusal(std::move(text))); }

// The schema check and the save of a change.
std::expected<void, core::Failure> save_checked(const nlohmann::json& edited) {
  // Nothing is written unless the schema accepts the whole object. A schema error counts as a
  // refusal, since the typed value caused it; a failed write counts as a failure. The callers take
  // the settings lock before they load, so it is still held here.
  auto record = schema_record(edited);
  if (!record) return refused(std::move(record.error()));
  if (auto saved = settings::write_settings(*record); !saved) return failed(std::move(saved.error()));
  return {};
}

}  // namespace

// Does more than check: an accepted object is also written to the settings. Its errors are plain
// strings, without the split into refusal and failure that save_checked makes.
std::expected<void, std::string> check_settings_schema(const nlohmann::json& edited) {
  auto record = schema_record(edited);
  if (!record) return std::unexpected(std::move(record.error()));
  return settings::write_settings(*record);
}

// Returns the text instead of printing it, and blocks on files and on the settings lock. The
// branches run in order: path and list need no key and return first, then the key is looked up for
// get, set and unset.
std::expected<std::string, core::Failure> config_command_output(const ConfigCommand& cmd) {
  using C = ConfigCommand;
  if (std::holds_alternative<C::Path>(cmd.command)) {
    // Only the folder is looked up and no settings are loaded, so the path is printed even when
    // the profile is locked or the file does not exist yet.
    auto dir = core::profile_dir();
    if (!dir) return failed(dir.error());
    return (*dir / std::string(settings::kSettingsFileName)).string() + "\n";
  }
  if (const auto* list = std::get_if<C::List>(&cmd.command)) {
    auto settings = settings_as_json();
    if (!settings) return failed(settings.error());
    std::string out;
    for (const auto& spec : kSettingKeys) {
      const std::string key(spec.key);
      // A key without a value is left out, or shown as (unset) with --all. For an app-written
      // value the line names the command that prints it instead of the JSON itself.
      if (const auto* v = stored(*settings, spec.key)) {
        out += spec.kind == K::AppWritten ? key + "=(json — `nilvo config get " + key + "`)\n"
                                          : key + "=" + setting_value_text(*v) + "\n";
      } else if (list->all) {
        out += key + "=(unset)\n";
      }
    }
    return out;
  }
  // Picks the key out of whichever alternative has one. The lambda returns a reference, so the
  // fallback for path and list must be static; a local string would be gone on return. That
  // fallback only satisfies the compiler, as both commands have returned above. The reference
  // leads into cmd, which outlives its use.
  const std::string& key = std::visit(
      [](const auto& c) -> const std::string& {
        if constexpr (requires { c.key; }) {
          return c.key;
        } else {
          static const std::string none;
          return none;
        }
      },
      cmd.command);
  // An unknown key is refused before the lock is taken or any settings are loaded.
  auto spec = lookup_setting_key(key);
  if (!spec) return refused(spec.error());
  if (std::holds_alternative<C::Get>(cmd.command)) {
    auto settings = settings_as_json();
    if (!settings) return failed(settings.error());
    const auto* v = stored(*settings, key);
    if (v == nullptr && key == kSignalKey) {
      // The hub saved while signed out is the one the account's commands dial too.
      if (auto saved = saved_signal_url()) return sanitize_for_terminal(*saved) + "\n";
      return refused(in_quotes(key) + " is not set: commands that dial a hub use " +
                     std::string(settings::kDefaultSignalUrl));
    }
    if (v == nullptr) return refused(in_quotes(key) + " is not set");
    return setting_value_text(*v) + "\n";
  }
  // A change reads and writes the file under the settings lock: a program changing another key
  // at the same time keeps its change.
  if (const auto* set = std::get_if<C::Set>(&cmd.command)) {
    // Converted before the lock is taken, so a bad value costs no wait and leaves the settings
    // alone.
    auto value = setting_value_from_text(*spec, set->value);
    if (!value) return refused(value.error());
    // The lock must come before the load. Otherwise another program could save between the two,
    // and this write would put its old values back. The variable is not used again but has to stay
    // named: it holds the lock until the function returns, after the save.
    const auto lock = settings::lock_settings();
    auto settings = settings_as_json();
    if (!settings) return failed(settings.error());
    (*settings)[key] = std::move(*value);
    if (auto saved = save_checked(*settings); !saved) return std::unexpected(std::move(saved.error()));
    // Echoes the text as typed, not the converted value: `config set relay yes` answers relay=yes
    // although true is what goes to the save.
    return key + "=" + set->value + "\n";
  }
  // Whatever was not handled above ends here as an unset, so a new command with a key needs its
  // own branch before this point, or it would erase that key.
  const auto lock = settings::lock_settings();
  auto settings = settings_as_json();  // unset
  if (!settings) return failed(settings.error());
  // Erasing a key that is not there is no error, so unsetting twice succeeds both times. The kind
  // is not looked at: an app-written value cannot be set by hand, but it can be removed.
  settings->erase(key);
  if (auto saved = save_checked(*settings); !saved) return std::unexpected(std::move(saved.error()));
  return key + " unset\n";
}

boost::asio::awaitable<std::expected<void, core::Failure>> run_config_command(ConfigCommand cmd) {
  const auto* get = std::get_if<ConfigCommand::Get>(&cmd.command);
  // This flag and the note below are worked out now because cmd is moved into the task further
  // down; after that, the strings behind get and set can no longer be relied on.
  const bool saved_hub = get != nullptr && get->key == kSignalKey;
  const auto* set = std::get_if<ConfigCommand::Set>(&cmd.command);
  const auto unread = set != nullptr ? unread_key_note(set->key) : std::nullopt;
  // File access and waiting for the lock would hold up the event loop, so the work runs on the
  // blocking pool. The lambda owns the command, so nothing in it refers back to this coroutine.
  auto work = runtime::run_blocking([c = std::move(cmd)] { return config_command_output(c); });
  auto out = co_await std::move(work);
  // On an error nothing is printed here and no note follows; the caller gets the failure.
  if (!out) co_return std::unexpected(out.error());
  (void)std::fwrite(out->data(), 1, out->size(), stdout);
  (void)std::fflush(stdout);
  // Notes go to stderr, after the result has been flushed, so a script that captures stdout gets
  // the bare value.
  if (saved_hub) print_stderr(std::string(kSavedHubNote));
  if (unread) print_stderr(*unread);
  co_return std::expected<void, core::Failure>{};
}

}  // namespace nilvo::cli
