/*
 * Builds the application record, lets the page families add themselves to it by reference, then
 * hands its ownership to the caller.
 */
#include "gui/main/compose.hpp"

#include "gui/views/account/account_panel.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "gui/views/settings/settings_page.hpp"
#include "gui/views/speedtest/page.hpp"
#include "gui/views/storage/storage_page.hpp"
#include "gui/views/tags/chat_page.hpp"

namespace nilvo::gui {

std::unique_ptr<GuiApp> compose_gui_app(LaunchRequest request, AppServices services, CreateOptions options) {
  auto app = gui_app_creator(std::move(request), std::move(services), options);
  // Registration must follow the creator, which assigns modal_hooks.reload_family_state outright:
  // a page's reload step chained on earlier would be overwritten.
  views::register_settings_page(*app);
  views::register_tag_pages(*app);
  views::storage::register_storage_tab(*app);
  views::register_account_views(*app);
  views::register_cloud_tab(*app);
  views::register_speedtest_page(*app);
  return app;
}

}  // namespace nilvo::gui
