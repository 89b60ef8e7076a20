#include "webd/shell/startup_settings.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/runner/hw_baseline.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "agent/usage/usage_report.hpp"
#include "core/env.hpp"
#include "core/userdirs.hpp"

namespace nilvo::webd {

namespace fs = std::filesystem;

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
  if (settings.hw_bench) s.hardware = agent::hw_ceilings_from_json(*settings.hw_bench);
  return s;
}

void apply_engine_switches(const EngineSwitches& switches) {
  agent::set_usage_sharing(switches.share_usage);
  agent::set_diagnostics_sharing(switches.share_diagnostics);
  agent::set_diagnostics_enabled(switches.diagnostics_enabled);
  agent::set_hw_ceilings(switches.hardware);
  agent::apply_cipher_rates(switches.hardware);
  agent::set_sas_confirm_mode(agent::SecurityProfile::Standard);
  if (switches.security_level) {
    agent::set_sas_confirm_mode(static_cast<agent::SecurityProfile>(static_cast<int>(*switches.security_level)));
  }
  agent::set_enforce_verification(switches.enforce_verification.value_or(false));
}

namespace {
std::optional<fs::path> canonical_dir(std::string_view text) {
  text = core::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(std::string(text)), ec);
  if (ec) return std::nullopt;
  return p;
}
}  // namespace

std::set<fs::path> seed_picked_dirs(std::string_view download_dir, const settings::AppSettings& settings,
                                    std::optional<fs::path> home) {
  std::set<fs::path> dirs;
  auto consider = [&](std::string_view candidate) {
    auto dir = canonical_dir(candidate);
    if (!dir || !dir->has_relative_path()) return;  // missing, or a file-system root
    if (home && core::path_starts_with(*home, *dir)) return;  // home itself or above it
    dirs.insert(*dir);
  };
  consider(download_dir);
  for (const auto* field : {&settings.out_dir, &settings.cloud_dest_dir, &settings.s3_dest_dir}) {
    if (*field) consider(**field);
  }
  return dirs;
}

std::optional<fs::path> home_folder() {
  auto home = core::env::get_nonempty("USERPROFILE", core::env::Trim::No);
  if (!home) home = core::env::get_nonempty("HOME", core::env::Trim::No);
  if (!home) return std::nullopt;
  return canonical_dir(*home);
}

}  // namespace nilvo::webd
