#pragma once
// The Connection section's typed fields, the hub address and the speed limit, are taken into
// the settings once the user is done with them (Enter, or the field left); a text that cannot be
// taken stays in its field (SettingsPageState's drafts) with its reason under it. The window's
// close takes what is still being typed too, so that nothing typed is dropped without a word.

#include "gui/app/record.hpp"

#include <string>

namespace nilvo::gui {

// The typed hub address: the white space at its ends dropped, an empty text the built-in hub.
// An address that cannot name a hub is refused with its reason and kept as the draft. True when
// the hub setting changed.
bool take_hub_draft(GuiApp& app, const std::string& typed);
// The typed speed limit: a whole number from 0 to 100000 Mbit/s is taken, anything else refused
// with its reason and kept as the draft.
void take_speed_limit_draft(GuiApp& app, const std::string& typed);

// Takes both drafts that are still typed; true when one of them was refused.
bool take_drafts(GuiApp& app);

// The user closes the window: the drafts are taken (a taken one is saved with the rest at the
// exit). When one is refused, the first close is held: the settings page shows the Connection
// section with the refusal under its field, and true is returned; a second close with the same
// refused texts goes on (false), and they are not saved.
bool hold_close_for_drafts(GuiApp& app);

}  // namespace nilvo::gui
