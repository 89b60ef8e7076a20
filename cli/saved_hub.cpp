/*
 * Finds the saved hub by trying the sources in turn and returning the first that holds a non-empty
 * address.
 */
#include "cli/saved_hub.hpp"

#include "core/profile_key.hpp"
#include "core/userdirs.hpp"
#include "settings/app_settings.hpp"
#include "settings/machine_settings.hpp"

namespace nilvo::cli {

namespace {

std::optional<std::string> nonempty(std::optional<std::string> s) { return s && !s->empty() ? s : std::nullopt; }

// The signed-out profile's `signal` (its file is never sealed).
std::optional<std::string> signed_out_signal() {
  auto machine = settings::signed_out_settings();
  return machine ? nonempty(machine->signal) : std::nullopt;
}

}  // namespace

std::optional<std::string> saved_signal_url() {
  auto loaded = settings::load_settings();
  // A successful load may still hold no record, meaning no settings file. Only then are the merged
  // defaults asked.
  if (loaded && *loaded) {
    if (auto own = nonempty((*loaded)->signal)) return own;
  } else if (loaded) {
    if (auto machine = nonempty(settings::load_settings_with_defaults().signal)) return machine;
  } else if (loaded.error().is_locked()) {
    // Other read errors skip this source and go on to the signed-out profile.
    if (auto recorded = core::read_profile_meta_signal()) return recorded;
  }
  if (!core::active_account()) return std::nullopt;
  return signed_out_signal();
}

}  // namespace nilvo::cli
