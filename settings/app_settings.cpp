/*
 * Loads, migrates and writes the settings record, and lays partial changes over it. The JSON
 * writer, the reader and the field comparison expand the same macro list, so they cover the same
 * fields. A load goes from the sealed profile file through the strict reader and the migration;
 * without a file, machine defaults take its place, and an active account brings in the machine's
 * own settings. A change runs load, edit and write under one lock, because the write puts out the
 * entire record.
 */
#include "settings/app_settings.hpp"
#include "settings/machine_settings.hpp"

#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/env.hpp"
#include "core/format_bytes.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "platform/program_file.hpp"

namespace nilvo::settings {
namespace fs = std::filesystem;

// --- record format ----------------------------------------------------------------------------

namespace {

nlohmann::ordered_json to_ordered(const AppSettings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
// Tests presence, not truth: a relay set to false is written as "relay":false, and only an absent
// field is left out.
#define NILVO_SETTINGS_WRITE(type, name) \
  if (s.name) out[#name] = nlohmann::ordered_json(*s.name);
  NILVO_APP_SETTINGS_FIELDS(NILVO_SETTINGS_WRITE)
#undef NILVO_SETTINGS_WRITE
  return out;
}

}  // namespace

std::string settings_to_json(const AppSettings& settings) {
  return core::json_compact(to_ordered(settings));
}

std::string settings_to_pretty_json(const AppSettings& settings) {
  return core::json_pretty(to_ordered(settings));
}

std::expected<AppSettings, core::JsonError> settings_from_node(const core::JsonNode& node) {
  AppSettings s;
  // The entries are bound to the members of s, which may be partly filled when read_struct fails;
  // returning the error drops it.
  const core::JsonField fields[] = {
#define NILVO_SETTINGS_FIELD(type, name) core::optional_field<type>(#name, s.name),
      NILVO_APP_SETTINGS_FIELDS(NILVO_SETTINGS_FIELD)
#undef NILVO_SETTINGS_FIELD
  };
  // Stops the build when a field joins the macro list and kAppSettingsFieldCount is not raised
  // with it.
  static_assert(std::size(fields) == kAppSettingsFieldCount);
  auto r = core::read_struct(node, {.name = "AppSettings"}, fields);
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

std::expected<AppSettings, core::JsonError> read_settings_file(std::string_view bytes) {
  auto node = core::parse_json_strict(bytes);
  if (!node) return std::unexpected(std::move(node.error()));
  return settings_from_node(*node);
}

// --- the store --------------------------------------------------------------------------------

std::expected<std::optional<AppSettings>, SettingsError> load_settings() {
  auto dir = core::profile_dir();
  if (!dir) return std::unexpected(core::ProfileError::other(dir.error()));
  auto bytes = core::read_sealed_file(*dir / kSettingsFileName);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A missing file is a success holding nothing, which load_settings_with_defaults tells apart
  // from an error: only this case turns to the machine defaults.
  if (!*bytes) return std::optional<AppSettings>();
  // A file the reader rejects counts as a record with nothing set.
  AppSettings settings = read_settings_file(**bytes).value_or(AppSettings{});
  migrate_settings(settings);
  return std::optional<AppSettings>(std::move(settings));
}

void migrate_settings(AppSettings& settings) {
  if (settings.signal && *settings.signal == kFormerSignalUrl) {
    settings.signal = std::string(kDefaultSignalUrl);
  }
  // An absent revision counts as 0, so "auto" is dropped from such a record, while the same value
  // at revision 1 stays. This has to run before settings_rev is raised below, or the test would
  // never hold.
  if (settings.settings_rev.value_or(0) == 0 && settings.cloud_http_mode == "auto") {
    settings.cloud_http_mode.reset();
  }
  // A higher number is kept: revision 3 stays 3, an absent one becomes 1.
  settings.settings_rev = std::max(settings.settings_rev.value_or(0), kCurrentSettingsRev);
}

std::string windows_path(std::string_view text) {
  std::string out(text);
  // "C:/Program Files/" ends as "c:\program files", and a lone "/" ends as empty text.
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<AppSettings> read_machine_defaults(const fs::path& dir) {
  auto bytes = core::read_file_text(dir / kMachineDefaultsFileName, 16u << 20);
  if (!bytes) return std::nullopt;
  auto settings = read_settings_file(*bytes);
  // A rejected file is nothing here, while load_settings makes it an empty record; this lets
  // defaults_record go on to its next folder.
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

namespace {

// Text of a path with anything that is not UTF-8 replaced by U+FFFD.
std::string lossy_text(const std::string& raw) {
  if (core::env::valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The length check stands before substr so that a sequence cut off by the end is caught. Only
    // one byte is skipped per replacement: for 61 E2 82, E2 wants three bytes and has two, so it
    // becomes U+FFFD, then the lone 82 becomes another, giving "a" and two marks.
    if (c >= 0x80 && (i + len > raw.size() || !core::env::valid_utf8(raw.substr(i, len)))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw, i, len);
    i += len;
  }
  return out;
}

}  // namespace

std::optional<AppSettings> program_folder_defaults(const fs::path& folder) {
  const std::string normalised = windows_path(lossy_text(folder.string()));
  for (const std::string& value : program_files_settings()) {
    std::string base = windows_path(value);
    // An empty base is a prefix of everything: "/opt/nilvo" normalises to "\opt\nilvo", whose
    // first character would pass the separator test below.
    if (base.empty()) continue;
    // The character after the prefix must be a separator, so "c:\program files (x86)\nilvo" does
    // not count as below "c:\program files". The strict size test keeps that index inside the
    // text.
    if (normalised.size() > base.size() && normalised.compare(0, base.size(), base) == 0 &&
        normalised[base.size()] == '\\') {
      return read_machine_defaults(folder);
    }
  }
  return std::nullopt;
}

namespace {

// Without a file of its own: the machine defaults, then the migrated empty record.
AppSettings defaults_record() {
  // read_machine_defaults does not migrate, so each way out goes through this and the result
  // carries a settings_rev of at least 1.
  auto migrated = [](AppSettings s) {
    migrate_settings(s);
    return s;
  };
  // The first folder whose file can be read wins as a whole; later ones do not fill its gaps.
  if (auto program_data = program_data_setting()) {
    if (auto d = read_machine_defaults(fs::path(*program_data) / "nilvo")) return migrated(*d);
  }
  // The machine-wide folder of this platform.
  const fs::path machine_dir = machine_defaults_dir_setting();
  if (auto d = read_machine_defaults(machine_dir)) return migrated(*d);
  if (auto folder = platform::program_folder()) {
    if (auto d = program_folder_defaults(*folder)) return migrated(*d);
  }
  return migrated(AppSettings{});
}

}  // namespace

AppSettings load_settings_with_defaults() {
  auto loaded = load_settings();
  AppSettings out;
  bool own = false;
  if (loaded && *loaded) {
    out = std::move(**loaded);
    own = true;
  } else if (loaded) {
    out = defaults_record();
  }
  // A signed-in profile takes the machine's own settings it lacks (a profile without a file of
  // its own takes them over the machine defaults).
  if (core::active_account()) {
    // The last argument is false only when out came from defaults_record. After a failed load it
    // is true, although out is then an empty record.
    if (auto machine = signed_out_settings()) lay_machine_settings(out, *machine, own || !loaded);
  }
  return out;
}

std::expected<void, std::string> write_settings(const AppSettings& settings) {
  auto dir = core::profile_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto path = *dir / kSettingsFileName;
  if (auto written = core::write_profile_file(path, settings_to_pretty_json(settings)); !written) {
    return std::unexpected("write " + path.string() + ": " + written.error().display());
  }
  // Reached only once the file is written, so a refused write changes neither the metadata nor the
  // kept machine settings.
  if (settings.signal && !settings.signal->empty()) core::write_profile_meta(*settings.signal);
  if (core::active_account()) keep_machine_settings(settings);
  return {};
}

void publish_storage_units(const AppSettings& settings) {
  core::storage_units_mode().store(static_cast<std::uint8_t>(core::storage_units_of(settings.storage_units)));
}

void save_settings(const AppSettings& settings) { (void)write_settings(settings); }

// --- changing the record -------------------------------------------------------------------------

SettingsLock lock_settings() {
  auto dir = core::profile_dir();
  if (!dir) return {};
  return SettingsLock(*dir / kSettingsLockFileName);
}

std::expected<void, std::string> update_settings(const SettingsChange& change) {
  // Declared first so that it is released last, after write_settings has returned. The change
  // callback runs with it held and must not call lock_settings or update_settings itself, which
  // would wait forever.
  const SettingsLock lock = lock_settings();
  AppSettings settings = load_settings_with_defaults();
  if (auto changed = change(settings); !changed) return changed;
  return write_settings(settings);
}

std::expected<AppSettings, std::string> read_app_settings(const AppSettings& base, const core::JsonNode& patch) {
  if (!patch.is_object()) return std::unexpected(std::string("the settings patch must be a JSON object"));
  auto merged = nlohmann::ordered_json::parse(settings_to_json(base));
  for (const auto& member : patch.members) {
    // A null keeps the base value, so a patch cannot clear a field: {"relay":true,"theme":null}
    // over {"theme":"dark"} gives both the dark theme and relay on.
    if (member.value.is_null()) continue;
    merged[member.key] = member.value.to_ordered_json();
  }
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw. Going back through the strict reader checks the patched members' types.
  auto node = core::parse_json_strict(merged.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!node) return std::unexpected("settings: " + node.error().message);
  auto record = settings_from_node(*node);
  if (!record) return std::unexpected("settings: " + record.error().message);
  return std::move(*record);
}

void apply_changed_fields(AppSettings& target, const AppSettings& before, const AppSettings& after) {
// Absence counts as a value: a theme set in before and absent in after is cleared in target too.
#define NILVO_SETTINGS_CHANGED(type, name) \
  if (before.name != after.name) target.name = after.name;
  NILVO_APP_SETTINGS_FIELDS(NILVO_SETTINGS_CHANGED)
#undef NILVO_SETTINGS_CHANGED
}

std::string default_download_dir() {
  auto home = home_setting();
  if (!home) return {};
  fs::path dir = *home / "Downloads";
  // Failures land in ec instead of being thrown, and the path is returned even when the folder
  // could not be created.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir, ec);
  return lossy_text(dir.string());
}

// --- environment ---------------------------------------------------------------------------------

std::optional<std::string> program_data_setting() { return core::env::get("ProgramData"); }

fs::path machine_defaults_dir_setting() {
  return core::env::get_nonempty("NILVO_MACHINE_DEFAULTS_DIR", core::env::Trim::No).value_or("/etc/nilvo");
}

std::vector<std::string> program_files_settings() {
  std::vector<std::string> out;
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    if (auto value = core::env::get(name)) out.push_back(std::move(*value));
  }
  return out;
}

std::optional<fs::path> home_setting() {
  // Being set is enough to choose USERPROFILE; HOME is not tried afterwards if that gives no path.
  auto home = core::env::get_path_bytes(core::env::is_set("USERPROFILE") ? "USERPROFILE" : "HOME");
  if (!home) return std::nullopt;
  return fs::path(std::move(*home));
}

}  // namespace nilvo::settings
