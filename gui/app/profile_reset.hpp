#pragma once
// Frame steps 10 and 11, the two destructive confirmations, each carried out in the frame right
// after its answer (both close before they act, so an action runs once per confirmation;
// Escape or Cancel closes without action, and wins over a click on the action in the same frame):
//
//   reset_confirm_step        "Start this profile over?": core::reset_local_profile deletes the
//                             locked profile's state files; its refusal or failure becomes a
//                             notice (a success adds none); after a reset the unlock cell is Idle,
//                             the locked notice re-armed and the per-profile state reloaded for the
//                             same account, so the next frame starts a fresh unlock.
//   diagnostics_confirm_step  "Clear local diagnostics?", with the records and bytes the settings
//                             page counted (settings_page.ledger_status; 0 and 0 before it has):
//                             agent::ledger_clear (the in-memory rows, the salt, the cached
//                             counts, and the ledger, salt and temporary files by the ledger
//                             module's own name rule); its first removal error becomes a notice,
//                             else "settings.diagnostics_cleared"; the page's counts are dropped
//                             so that it counts again.

#include "gui/app/frame_types.hpp"

#include <expected>
#include <functional>
#include <string>

namespace nilvo::gui {

void reset_confirm_step(GuiApp& app, Frame& frame);
void diagnostics_confirm_step(GuiApp& app, Frame& frame);

// The actions alone, with the engine's functions by default (tests give their own).
using ResetAction = std::function<std::expected<void, std::string>()>;
void reset_profile(GuiApp& app, const ResetAction& reset = {});
using ClearAction = std::function<std::expected<std::uint64_t, std::string>()>;
void clear_diagnostics_now(GuiApp& app, const ClearAction& clear = {});

}  // namespace nilvo::gui
