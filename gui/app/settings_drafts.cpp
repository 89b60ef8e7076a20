/*
 * Moves the hub address and the speed limit typed on the settings page into `app.settings`, or
 * keeps a refused text as the draft with a translated reason beside it. `take_drafts` runs both
 * takers over the drafts still set and reports what stayed behind; `hold_close_for_drafts` uses
 * that answer to hold the window open once for the same refused texts.
 */
#include "gui/app/settings_drafts.hpp"

#include "core/hub_address.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/side_panel.hpp"
#include "settings/app_settings.hpp"
#include "settings/speed_limit.hpp"

#include <utility>

namespace nilvo::gui {

bool take_hub_draft(GuiApp& app, const std::string& typed) {
  auto& page = app.settings_page;
  std::string address(core::trim_ascii(typed));
  if (address.empty()) address = std::string(settings::kDefaultSignalUrl);
  if (core::hub_address_problem(address)) {
    page.hub_draft = typed;
    page.hub_error = tr("settings.hub_bad_address");
    return false;
  }
  page.hub_draft.reset();
  page.hub_error.reset();
  // An unchanged address still clears the draft and its error, yet returns false: the result alone
  // does not tell a refusal from no change.
  if (address == app.settings.signal) return false;
  app.settings.signal = std::move(address);
  return true;
}

void take_speed_limit_draft(GuiApp& app, const std::string& typed) {
  auto& page = app.settings_page;
  auto limit = settings::parse_speed_limit(typed);
  if (!limit) {
    page.speed_limit_draft = typed;
    page.speed_limit_error = fill_placeholder(tr("settings.speed_limit_refused"), "{text}", std::string(core::trim_ascii(typed)));
    return;
  }
  page.speed_limit_draft.reset();
  page.speed_limit_error.reset();
  app.settings.bandwidth_mbps = *limit;
}

bool take_drafts(GuiApp& app) {
  auto& page = app.settings_page;
  // Passes a copy, since the taker resets or reassigns the very draft its reference would point
  // into.
  if (page.hub_draft) (void)take_hub_draft(app, std::string(*page.hub_draft));
  if (page.speed_limit_draft) take_speed_limit_draft(app, std::string(*page.speed_limit_draft));
  return page.hub_draft.has_value() || page.speed_limit_draft.has_value();
}

bool hold_close_for_drafts(GuiApp& app) {
  auto& page = app.settings_page;
  if (!take_drafts(app)) {
    page.close_held_for.reset();
    return false;
  }
  SettingsDrafts refused{page.hub_draft, page.speed_limit_draft};
  // With "12x" as the speed limit the first close is held and the second goes on; changed to
  // "13x", it is held again.
  if (page.close_held_for == refused) return false;  // seen, and closed again
  page.close_held_for = std::move(refused);
  open_overlay(app, Overlay::Settings);
  app.settings_section = 2;  // Connection, where the fields are
  return true;
}

}  // namespace nilvo::gui
