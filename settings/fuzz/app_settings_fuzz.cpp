// The settings file (gui_settings.json, defaults.json) as found on disk: the strict record
// reader on arbitrary bytes. An accepted record written in the file layout and in the API
// layout reads back to the same record; migration is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/fuzz/fuzz_check.hpp"
#include "settings/app_settings.hpp"

using nilvo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nilvo::settings;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto settings = read_settings_file(bytes);
  if (!settings) {
    check(!settings.error().text().empty());
    return 0;
  }
  for (const std::string& written : {settings_to_pretty_json(*settings), settings_to_json(*settings)}) {
    auto back = read_settings_file(written);
    check(back.has_value() && *back == *settings);
  }
  if (settings->security_profile) (void)parse_security_profile(*settings->security_profile);
  AppSettings migrated = *settings;
  migrate_settings(migrated);
  AppSettings twice = migrated;
  migrate_settings(twice);
  check(twice == migrated && migrated.settings_rev && *migrated.settings_rev >= 1);
  return 0;
}
