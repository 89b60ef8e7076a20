#pragma once
// Frame step 1, the profile switch and unlock: every frame compares the active account (from
// account_state) and the profile key the process holds with what the per-profile state was
// loaded for. An account change reloads the state (reload_profile_state), puts profile_status back
// to NotChecked and re-arms the locked notice; a key change of the same account reloads it too. While
// a signed-in profile has no key: NotChecked starts the unlock task once (NotChecked -> Checking, then
// ModalHooks-independent: GuiApp::start_profile_unlock), NoKeyOffered or Failed on a sealed
// profile gives the "account.profile_locked" notice once per load.
//
// The unlock task's hub: the seal marker's "signal", else profile.meta.json's "signal" (a JSON
// string), else the hub of the profile's settings (for a profile that was never sealed, the one
// its account signed in with: the machine's own, machine_settings.hpp), else the built-in hub. A
// key change of the same account reloads with ProfileReload::Key (running work stays). The account's token goes only to a hub that
// signal::is_trusted_signal_url accepts (account_watch.hpp).

#include "gui/app/frame_types.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace nilvo::gui {

struct ProfileChange {
  bool account = false;  // the account id differs from settings_account
  bool key = false;      // same account, the key appeared, went or changed generation
};

// `held_generation`: the generation of the key held now, none without one.
ProfileChange detect_profile_change(const std::optional<std::string>& account,
                                    std::optional<std::uint32_t> held_generation,
                                    const std::optional<std::string>& settings_account, bool key_held,
                                    std::uint32_t key_generation);

// The unlock task's hub URL: `marker` (the seal marker's hub) trimmed when not empty, else the
// "signal" string of profile.meta.json in `profile_dir`, else `fallback`.
std::string unlock_signal_url(const std::optional<std::string>& marker,
                              const std::optional<std::filesystem::path>& profile_dir, std::string_view fallback);

void profile_switch_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
