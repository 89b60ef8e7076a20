/*
 * Reads the settings record into one set of switches and pushes that set into process-wide state
 * through setters. Reading changes nothing global, so a caller can adjust the result before
 * applying it. Applying a full set overwrites every switch, while applying a saved record leaves
 * most switches it does not mention as they are.
 */
#include "agent/runner/engine_switches.hpp"

#include "agent/runner/hw_baseline.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/usage/usage_report.hpp"

namespace nilvo::agent {

bool sharing_switch(std::optional<std::string_view> env_value, std::optional<bool> setting) {
  if (env_value) {
    const std::string_view v = *env_value;
    return !(v == "0" || v == "no" || v == "off" || v == "false");
  }
  return setting.value_or(true);
}

EngineSwitches engine_switches(const settings::AppSettings& settings,
                               std::optional<std::string_view> share_usage_env,
                               std::optional<std::string_view> share_diagnostics_env) {
  EngineSwitches s;
  s.share_usage = sharing_switch(share_usage_env, settings.share_usage);
  s.share_diagnostics = sharing_switch(share_diagnostics_env, settings.share_diagnostics);
  s.diagnostics_enabled = settings.diagnostics_enabled.value_or(true);
  if (settings.security_profile) s.security_level = settings::parse_security_profile(*settings.security_profile);
  s.enforce_verification = settings.enforce_verification;
  if (settings.hw_bench) s.hardware = hw_ceilings_from_json(*settings.hw_bench);
  return s;
}

void apply_engine_switches(const EngineSwitches& switches) {
  set_usage_sharing(switches.share_usage);
  set_diagnostics_sharing(switches.share_diagnostics);
  set_diagnostics_enabled(switches.diagnostics_enabled);
  set_hw_ceilings(switches.hardware);
  apply_cipher_rates(switches.hardware);
  // The default is filled in only here, so the record itself still tells "no level given" from an
  // explicit standard.
  set_sas_confirm_mode(switches.security_level.value_or(SecurityProfile::Standard));
  set_enforce_verification(switches.enforce_verification.value_or(false));
}

void apply_saved_switches(const settings::AppSettings& saved) {
  // An absent field keeps the value in force: sharing turned off by the environment at start stays
  // off after a save without this field, but a saved true turns it on.
  if (saved.share_usage) set_usage_sharing(*saved.share_usage);
  if (saved.share_diagnostics) set_diagnostics_sharing(*saved.share_diagnostics);
  set_diagnostics_enabled(saved.diagnostics_enabled.value_or(true));
  if (saved.security_profile) (void)set_sas_confirm_mode_word(*saved.security_profile);
  if (saved.enforce_verification) set_enforce_verification(*saved.enforce_verification);
}

}  // namespace nilvo::agent
