/*
 * Moves the four machine-wide fields between a profile's record and the file in the configuration
 * root. One table of member pointers decides which fields travel, for reading and writing alike. A
 * write narrows the record to those fields, takes the lock, rereads the stored file and replaces
 * it only when a field differs.
 */
#include "settings/machine_settings.hpp"

#include "core/atomic_file.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"

namespace nilvo::settings {

namespace {

// The machine's fields, as members of the record.
constexpr std::optional<std::string> AppSettings::*kMachineFields[] = {
    &AppSettings::signal, &AppSettings::security_profile, &AppSettings::speed_units, &AppSettings::storage_units};

std::optional<AppSettings> read_plain(const std::filesystem::path& path) {
  auto text = core::read_file_text(path);
  // A sealed file ends as none, just like a missing or malformed one, so callers cannot tell these
  // apart.
  if (!text || core::looks_sealed(*text)) return std::nullopt;
  auto read = read_settings_file(*text);
  if (!read) return std::nullopt;
  migrate_settings(*read);
  return std::move(*read);
}

}  // namespace

void lay_machine_settings(AppSettings& into, const AppSettings& from, bool only_absent) {
  for (auto field : kMachineFields) {
    const auto& value = from.*field;
    // An empty string counts as absent on both sides: it neither overwrites a value nor holds a
    // place against one.
    if (!value || value->empty()) continue;
    if (only_absent && (into.*field) && !(into.*field)->empty()) continue;
    into.*field = value;
  }
}

std::optional<AppSettings> signed_out_settings() {
  auto root = core::config_root();
  if (!root) return std::nullopt;
  return read_plain(*root / kSettingsFileName);
}

void keep_machine_settings(const AppSettings& settings) {
  auto root = core::config_root();
  if (!root) return;
  AppSettings wanted;
  lay_machine_settings(wanted, settings, false);
  if (wanted == AppSettings{}) return;
  const SettingsLock lock(*root / kSettingsLockFileName);
  const auto path = *root / kSettingsFileName;
  std::error_code ec;
  // Asked apart from the read, since `read_plain` gives none for a missing file too, and only that
  // one may be created.
  const bool present = std::filesystem::exists(path, ec);
  AppSettings machine;
  if (present) {
    auto stored = read_plain(path);
    if (!stored) return;  // unreadable (or sealed by someone): left alone
    machine = std::move(*stored);
  }
  AppSettings merged = machine;
  lay_machine_settings(merged, wanted, false);
  if (present && merged == machine) return;
  if (!merged.settings_rev) merged.settings_rev = kCurrentSettingsRev;
  (void)core::replace_file(path, "gui_settings.machine.tmp", settings_to_pretty_json(merged));
}

}  // namespace nilvo::settings
