#pragma once
// reload_profile_state: swaps the record's per-profile parts for those of the profile active
// now (`account`; none when signed out). On the window's thread, inside the frame, before
// anything is drawn; it cannot fail (each loader falls back to its defaults).
//
// Rebuilt: settings_account, key_held and key_generation (from the key held now); the settings, reset
// to the start-up values (security level not chosen, units back to bits per second and decimal
// sizes, verification not enforced) and then read from the profile's gui_settings.json and
// applied, with saved_settings_json taken from the result so that the next save finds nothing
// changed; the chat preferences; then the families' own parts (ModalHooks::reload_family_state).
// For another account (ProfileReload::Account) also the storage and cloud tabs for the default
// download folder, the speed-test page, the offer the modal showed and the recipient text. A new
// key of the same account (ProfileReload::Key: the profile just sealed, or a locked one unlocked)
// keeps those, so running uploads, open connections and the usage figures go on. Kept always:
// the transfer runner's state, sas_queue and the tag peers of running transfers.
#include "gui/app/record.hpp"

#include <optional>
#include <string>

namespace nilvo::gui {

void reload_profile_state(GuiApp& app, std::optional<std::string> account,
                          ProfileReload kind = ProfileReload::Account);

// The settings part alone: the record's settings as a fresh start has them, before the
// profile's file is read.
void reset_profile_settings(GuiApp& app);

}  // namespace nilvo::gui
