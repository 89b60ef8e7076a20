#include "gui/app/profile_reload.hpp"

#include "agent/base/sas_gate.hpp"
#include "core/profile_key.hpp"
#include "gui/app/settings_mirror.hpp"
#include "settings/app_settings.hpp"

namespace nilvo::gui {

void reset_profile_settings(GuiApp& app) {
  app.settings = SettingsMirror{};
  app.settings.signal = std::string(settings::kDefaultSignalUrl);
  app.settings.out_dir = settings::default_download_dir();
  app.applied_dark = true;
  app.security_level = 3;
  app.security_choice = 1;
  app.settings_page.ledger_status.reset();
  speed_units_cell().store(0);
  storage_units_cell().store(0);
  agent::set_enforce_verification(false);
}

void reload_profile_state(GuiApp& app, std::optional<std::string> account, ProfileReload kind) {
  app.settings_account = std::move(account);
  {
    auto key = core::held_profile_key();  // wiped when it leaves this scope
    app.key_held = key.has_value();
    if (key) app.key_generation = key->gen;
  }
  const std::string downloads = settings::default_download_dir();
  app.storage_tab = S3TabState{};
  app.storage_tab.dest_dir = downloads;
  // The cloud tab's record stays with a new key: its settings are read from the mirror each frame.
  auto cloud_page = kind == ProfileReload::Key ? std::move(app.cloud_tab.page) : nullptr;
  app.cloud_tab = CloudTabState{};
  app.cloud_tab.dest_dir = downloads;
  app.cloud_tab.page = std::move(cloud_page);
  if (kind == ProfileReload::Account) {
    app.speedtest_page = SpeedtestPageState{};
    app.shown_offer_id.reset();
    app.add_sender_trusted = false;
    app.recipient_text.clear();
    // The old account's cards and picture go (the upkeep fetches the new account's picture).
    app.notification_cards.clear();
    app.avatar_url->set(std::nullopt);
    app.avatar_cell->set(std::nullopt);
  }
  // The tag peers of running transfers stay: each transfer takes its own out when it ends.

  reset_profile_settings(app);
  apply_settings(app, app.load_profile_settings ? settings::load_settings_with_defaults() : settings::AppSettings{});
  app.saved_settings_json = settings_json(app);
  // The chat preferences anew, as the settings: a sealed file read while the key was not yet
  // held gave none, and a change then would have written that empty map over the stored chats.
  // A new key keeps the loaded threads.
  if (app.load_profile_settings) {
    if (kind == ProfileReload::Account) {
      app.chat = read_chat_state();
    } else {
      app.chat.chats = read_chat_state().chats;
    }
  }
  if (app.modal_hooks.reload_family_state) app.modal_hooks.reload_family_state(app, kind);
}

}  // namespace nilvo::gui
