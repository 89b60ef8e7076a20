#include "gui/main/create.hpp"

#include "auth/claims.hpp"

#include "auth/access_token.hpp"
#include "core/code.hpp"
#include "core/identity.hpp"
#include "core/profile_key.hpp"
#include "core/userdirs.hpp"
#include "gui/app/account_watch.hpp"
#include "gui/app/chat_events.hpp"
#include "gui/app/sas_confirm.hpp"
#include "gui/app/send_list.hpp"
#include "gui/app/settings_mirror.hpp"
#include "gui/app/tag_hooks.hpp"
#include "gui/app/avatar_task.hpp"
#include "gui/app/firewall_tasks.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/update_tasks.hpp"
#include "gui/app/test_modals.hpp"
#include "gui/app/theme.hpp"
#include "gui/settings.hpp"
#include "gui/transfer/runner_sessions.hpp"
#include "gui/transfer/session.hpp"
#include "gui/views/transfer/status_bar.hpp"
#include "gui/views/activity/activity_page.hpp"
#include "gui/views/transfer/action_bar.hpp"
#include "gui/views/transfer/recent_tags.hpp"
#include "gui/views/transfer/sas_dialog.hpp"
#include "gui/views/transfer/start_page.hpp"
#include "gui/views/transfer/transfer_page.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "settings/app_settings.hpp"
#include "signal/cells.hpp"

#include <imgui.h>

#include <cerrno>
#include <system_error>

namespace nilvo::gui {

namespace {

// Re-reads the desktop's colour scheme now and then on the blocking pool; a change asks for a
// repaint (the frame reads the value from the record's cell).
boost::asio::awaitable<void> watch_os_theme(std::shared_ptr<PlatformServices> platform,
                                            std::shared_ptr<std::atomic<OsTheme>> cell,
                                            std::shared_ptr<RepaintSignal> repaint) {
  while (true) {
    // Named awaitables: GCC 12 destroys a temporary of a co_await expression twice.
    auto reading = runtime::run_blocking([platform] { return platform->read_os_theme(); });
    const OsTheme theme = co_await std::move(reading);
    if (cell->exchange(theme) != theme && repaint) repaint->request();
    auto pause = runtime::sleep_for(std::chrono::seconds(30));
    co_await std::move(pause);
  }
}

// The transfer views' per-profile parts: with another account its recent names and the chosen
// recipient go; with a new key of the same one the names are read again (a sealed pins file
// opens).
void reload_transfer_views(GuiApp& app, ProfileReload kind) {
  recent_tags_stale(app, kind == ProfileReload::Account);
  if (kind == ProfileReload::Account) app.transfer_views.offer_target.reset();
}

// After the SAS dialog pinned a key: the tag state's pin list (what the offer dialog calls a
// known sender) and the contact picker's recent names are read again.
void reload_pins(GuiApp& app) {
  reload_pin_list(app);
  recent_tags_stale(app, false);
}

}  // namespace

std::unique_ptr<GuiApp> gui_app_creator(LaunchRequest request, AppServices services, CreateOptions options) {
  auto app = std::make_unique<GuiApp>(std::move(services));
  ImGuiIO& io = ImGui::GetIO();
  // 1. Fonts: the embedded DejaVu Sans ladder (no system fonts of another platform to add).
  app->toolkit.fonts = toolkit::build_font_atlas(*io.Fonts, options.pixels_per_point);
  io.FontDefault = app->toolkit.fonts.body();
  // 2. Style: text sizes and spacing; the palette is written every frame.
  apply_base_style(ImGui::GetStyle());
  app->toolkit.palette = dark_palette();

  // 3. The stored sign-in: its account becomes the active one (and takes over the device's
  // legacy identity seed); without one, or when it cannot be read, there is no identity.
  std::optional<core::AccountDetails> identity;
  if (options.load_account) {
    if (auto stored = core::load_signed_in_account(); stored && *stored) identity = std::move(**stored);
  }

  // 4. Firewall: the start-up check on a plain thread; the card's add button starts the add.
  start_firewall_check(*app);
  app->hooks.start_firewall_add = [](GuiApp& a) { start_firewall_add(a); };
  app->hooks.start_firewall_remove = [](GuiApp& a) { start_firewall_remove(a); };

  // 5. Values prepared for the record.
  app->settings.signal = std::string(settings::kDefaultSignalUrl);
  app->code_field = core::gen_pairing_code();
  app->send_list = agent::new_host_state();
  const std::string downloads = settings::default_download_dir();
  app->settings.out_dir = downloads;
  app->interfaces = agent::list_interfaces();
  app->cloud_tab.dest_dir = downloads;
  app->storage_tab.dest_dir = downloads;
  app->created_at = app->services.clock().now();
  app->interfaces_refreshed_at = app->created_at;
  // The per-profile state is loaded for the account active now (the profile switch step reloads it on a change).
  app->settings_account = core::active_account();
  if (auto key = core::held_profile_key()) {
    app->key_held = true;
    app->key_generation = key->gen;
  }

  // 7, 10. The tag pages: their tasks (the live ones on the record's runtime unless a test gave
  // others) and the chat preferences of chat_prefs.json (the tag state itself starts fresh).
  if (!app->services.tag_tasks && app->services.runtime) app->services.tag_tasks = live_tag_tasks(app->services.runtime);
  if (options.load_settings) app->chat = read_chat_state();
  install_tag_hooks(*app);

  // 11. Settings.
  const settings::AppSettings loaded = options.load_settings ? settings::load_settings_with_defaults()
                                                             : settings::AppSettings{};
  apply_settings(*app, loaded);
  mark_settings_saved(*app);
  app->overlay_start = app->settings.show_start_page;

  // 12. The account record shown by the views.
  if (identity) {
    AccountRecord account;
    account.display = auth::account_display_name(identity->username.value_or(std::string()), identity->email);
    account.account_id = identity->subject;
    account.picture = identity->picture;
    account.plan = identity->plan;
    app->account_state->set(std::move(account));
  }

  // 13. The hub's token source: the sign-in client's access token, when there is one.
  if (options.install_hooks) signal::signal_set_token_provider([] { return auth::access_token_or_none(); });

  // Start-up work on the runtime: the desktop's colour scheme.
  if (app->services.runtime && app->services.platform) {
    app->os_theme_task = app->services.runtime->spawn(
        watch_os_theme(app->services.platform, app->os_theme, app->services.repaint));
  }

  // 15, 18. The tasks that follow the stored sign-in; the profile unlock the frame starts.
  app->load_profile_settings = options.load_settings;
  app->start_profile_unlock = spawn_profile_unlock;
  // The stop confirmation ends the session through the transfer runner; it and the conflict card
  // drop the queued sends.
  app->modal_hooks.disconnect_session = [](GuiApp& a) { disconnect_session(a); };
  app->modal_hooks.queued_sends = [](GuiApp& a) -> std::size_t { return a.send_queue.size(); };
  app->modal_hooks.clear_send_queue = [](GuiApp& a) { a.send_queue.clear(); };
  // The pins the views show, after the SAS dialog wrote one; the families' per-profile parts
  // after a profile reload (the pages registered later chain theirs on).
  app->modal_hooks.reload_pin_cache = reload_pins;
  app->modal_hooks.reload_family_state = reload_transfer_views;
  // Accepted offers and queued sends start their sessions through the runner.
  app->sessions = transfer_runner();
  app->hooks.status_bar = [](GuiApp& a, const StatusSnapshot& s) { status_bar(a, s); };
  app->hooks.start_page = [](GuiApp& a, bool busy, float height) { start_page(a, busy, height); };
  app->hooks.start_page_footer = [](GuiApp& a) { start_page_footer(a); };
  app->hooks.transfer_page = [](GuiApp& a, bool busy) { transfer_page(a, busy); };
  app->hooks.lan_page = [](GuiApp& a, bool busy) { transfer_action_bar(a, busy); };
  app->hooks.tab_notices = [](GuiApp& a) { tab_notices(a); };
  app->hooks.activity_page = [](GuiApp& a) { activity_page(a); };
  // The shell's own modal contents; the SAS dialog's and the stop confirmation's bodies are the
  // transfer views'.
  install_shell_modal_contents(app->modal_contents);
  app->modal_contents.sas_dialog = sas_dialog;
  // The stop confirmation's words follow the session (a send, a receive with or without a file
  // on its way) and the close of the window that asked for it.
  app->modal_contents.stop_confirm = [a = app.get()](std::size_t queued, bool& cancel, bool& confirm) {
    stop_confirm_dialog(stop_confirm_words(*a, queued), cancel, confirm);
  };
  if (options.load_account) start_account_tasks(*app);

  // 16. The launch request.
  apply_launch_request(*app, std::move(request));

  // 17. The SAS handler: the engine's questions go to the frame's SAS modal.
  if (options.install_hooks) {
    agent::set_sas_confirm_handler(desktop_sas_handler(app->sas_queue, app->tag_peer_cell, app->services.repaint));
    if (auto modals = test_modals_setting()) open_test_modals(*app, *modals);
  }

  // The self-update: the settings page's check, and one check at start when the settings ask.
  app->hooks.start_update_check = start_update_check;
  // The account picture's download.
  app->hooks.start_avatar_task = spawn_avatar_task;
  if (options.load_settings && app->settings.auto_update) start_update_check(*app);
  return app;
}

}  // namespace nilvo::gui
