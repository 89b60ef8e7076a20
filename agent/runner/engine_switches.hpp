#pragma once
// The engine's process-wide switches as the settings record sets them, one reading for the
// command line, the daemon and the desktop client: usage and diagnostics sharing (reported with
// a finished transfer), the local diagnostics records, the hardware baseline (the ledger's
// ceilings and the cipher-rate cell), the security level and the verification switch.
//
// A program computes the record once from its settings (and, the daemon, from its environment,
// which its own settings unit reads and passes in), lays its own words over it (the command
// line's options) and puts it into force with apply_engine_switches. A record saved later puts
// only what it carries into force (apply_saved_switches).

#include "agent/base/sas_gate.hpp"
#include "agent/runner/ledger_rows.hpp"
#include "settings/app_settings.hpp"

#include <optional>
#include <string_view>

namespace nilvo::agent {

// A sharing switch from an environment override over the setting: a set variable is off for
// exactly "0", "no", "off" or "false" (as written, case-sensitive) and on for every other value,
// the empty one included; unset, the setting decides; absent, on.
bool sharing_switch(std::optional<std::string_view> env_value, std::optional<bool> setting);

struct EngineSwitches {
  bool share_usage = true;
  bool share_diagnostics = true;
  bool diagnostics_enabled = true;              // setting, absent = on
  std::optional<SecurityProfile> security_level;  // only the three exact names give one
  std::optional<bool> enforce_verification;     // the setting as held
  std::optional<HwCeilings> hardware;           // hw_bench, when it reads as a baseline
  bool operator==(const EngineSwitches&) const = default;
};

// The switches of a settings record; the two overrides are the values of the program's sharing
// variables (the daemon's NILVO_SHARE_USAGE and NILVO_SHARE_DIAGNOSTICS), nothing when unset or
// when the program has none.
EngineSwitches engine_switches(const settings::AppSettings& settings,
                               std::optional<std::string_view> share_usage_env = std::nullopt,
                               std::optional<std::string_view> share_diagnostics_env = std::nullopt);

// Puts `switches` into force, every cell: the sharing and diagnostics switches, the hardware
// ceilings (none clears them) and the cipher rates of a baseline, the security level (standard
// unless one is given) and the verification switch (absent: off).
void apply_engine_switches(const EngineSwitches& switches);

// Puts into force the switches a saved record carries, each only when the record has it: usage
// and diagnostics sharing, the security level (a known name only) and the verification switch;
// the diagnostics switch always (absent counts as on). The daemon calls it after each saved
// settings change. The desktop client puts each record it loads wholly into force instead
// (apply_engine_switches over engine_switches): a record without a baseline clears the ceilings.
void apply_saved_switches(const settings::AppSettings& saved);

}  // namespace nilvo::agent
