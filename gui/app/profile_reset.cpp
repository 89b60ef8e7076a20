/*
 * Asks for confirmation of two destructive actions and carries them out. Each step does nothing
 * while its open flag is off; otherwise the content callback sets `cancel` or `confirm`, and the
 * step acts on them after show_modal has returned. The actions can also be called without a
 * dialog, with a replacement for the engine's function.
 */
#include "gui/app/profile_reset.hpp"

#include "agent/runner/ledger_files.hpp"
#include "core/profile_reset.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/modal_host.hpp"
#include "gui/app/profile_reload.hpp"
#include "gui/toolkit/modal.hpp"

namespace nilvo::gui {

void reset_profile(GuiApp& app, const ResetAction& reset) {
  // Starts out as success, so the default path below assigns it only on failure.
  std::expected<void, std::string> done;
  if (reset) {
    done = reset();
  } else if (auto removed = core::reset_local_profile(); !removed) {
    done = std::unexpected(std::move(removed.error().text));
  }
  if (!done) {
    app.add_notice(std::move(done.error()));
    return;
  }
  app.profile_status->set(ProfileStatus{});
  app.profile_locked_notice_shown = false;
  // The account goes in by value, so the reload can overwrite settings_account from it. The
  // default kind is Account, which also rebuilds the tabs.
  reload_profile_state(app, app.settings_account);
}

void clear_diagnostics_now(GuiApp& app, const ClearAction& clear) {
  auto cleared = clear ? clear() : agent::ledger_clear();
  if (cleared) {
    app.add_notice(tr("settings.diagnostics_cleared"));
  } else {
    app.add_notice(std::move(cleared.error()));
  }
  // Dropped after a failure too, since a clear that stopped halfway may have changed the counts.
  app.settings_page.ledger_status.reset();
}

void reset_confirm_step(GuiApp& app, Frame&) {
  if (!app.reset_profile_confirm_open) return;
  bool cancel = escape_pressed(app), confirm = false;
  show_modal(app, {"reset", "account.reset_profile_title", toolkit::kDimLight},
             [&] {
               if (app.modal_contents.reset_confirm) app.modal_contents.reset_confirm(cancel, confirm);
             });
  if (!cancel && !confirm) return;
  app.reset_profile_confirm_open = false;
  if (!cancel) reset_profile(app);
}

void diagnostics_confirm_step(GuiApp& app, Frame&) {
  if (!app.diagnostics_clear_open) return;
  bool cancel = escape_pressed(app), confirm = false;
  std::uint64_t records = 0, bytes = 0;
  // What the settings page counted when its button opened the dialog.
  if (const auto& counts = app.settings_page.ledger_status) {
    // Unsaved rows count as well: 40 stored and 2 unsaved are shown as 42.
    records = counts->records + counts->unsaved;
    bytes = counts->bytes;
  }
  show_modal(app, {"diagnostics", "settings.diagnostics_clear_title", toolkit::kDimLight},
             [&] {
               if (app.modal_contents.diagnostics_confirm) app.modal_contents.diagnostics_confirm(records, bytes, cancel, confirm);
             });
  if (!cancel && !confirm) return;
  app.diagnostics_clear_open = false;
  if (!cancel) clear_diagnostics_now(app);
}

}  // namespace nilvo::gui
