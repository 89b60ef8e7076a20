#pragma once
// What the daemon's start-up takes from the settings store and the environment: the engine's
// process-wide switches and the destination folders the user has already chosen.
//
// The engine cells these switches feed (usage and diagnostics sharing, local diagnostics
// records, hardware baseline, security level, verification enforcement) belong to the transfer
// engine; start-up computes the record once, puts it into force and keeps it in
// `WebdState::switches`.

#include "agent/runner/ledger_rows.hpp"
#include "settings/app_settings.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nilvo::webd {

// A sharing switch (NILVO_SHARE_USAGE / NILVO_SHARE_DIAGNOSTICS over the setting): a set
// variable is off for exactly "0", "no", "off" or "false" (as written, case-sensitive) and on
// for every other value, the empty one included; unset, the setting decides; absent, on.
bool sharing_switch(std::optional<std::string_view> env_value, std::optional<bool> setting);

struct EngineSwitches {
  bool share_usage = true;
  bool share_diagnostics = true;
  bool diagnostics_enabled = true;                     // setting, absent = on
  std::optional<settings::SecurityProfile> security_level;   // only the three exact names change it
  std::optional<bool> enforce_verification;            // the setting as held
  std::optional<agent::HwCeilings> hardware;           // hw_bench, when it reads as a baseline
  bool operator==(const EngineSwitches&) const = default;
};

EngineSwitches engine_switches(const settings::AppSettings& settings,
                               std::optional<std::string_view> share_usage_env,
                               std::optional<std::string_view> share_diagnostics_env);

// Puts `switches` into force: the sharing and diagnostics switches, the hardware baseline (and
// its cipher rates), the security level (standard unless a known level is stored: the daemon
// asks its page, never a terminal, so a human can always be asked) and the verification switch
// (absent: off).
void apply_engine_switches(const EngineSwitches& switches);

// The folders the user already chose as destinations, allowed to the picker guard from the
// start: the download folder, then `out_dir`, `cloud_dest_dir`, `s3_dest_dir`; each trimmed,
// made canonical (skipped when that fails, e.g. missing), and skipped when it is a file-system
// root, or the home folder (`home`, canonical) or a folder containing it.
std::set<std::filesystem::path> seed_picked_dirs(std::string_view download_dir,
                                                 const settings::AppSettings& settings,
                                                 std::optional<std::filesystem::path> home);

// USERPROFILE, else HOME, as a canonical folder; nothing when neither resolves.
std::optional<std::filesystem::path> home_folder();

}  // namespace nilvo::webd
