#pragma once
// The update-required box at the top of the send and receive page: while the hub's last
// answer refused this version ("upgradeRequired"), a dark red box with a title, the hub's
// message (else the standard text) and Download update, which opens the hub's updateUrl only
// when it lies on the update site (any other address, or none, opens the site's download page).

#include "gui/app/record.hpp"
#include "signal/notices.hpp"

#include <string>
#include <string_view>

namespace nilvo::gui {

struct RequiredBox {
  std::string text;
  std::string download_url;
  bool operator==(const RequiredBox&) const = default;
};
// `site` is the update site's prefix ("https://host/").
RequiredBox required_box(const signal::SignalError& refusal, std::string_view site);

// Draws the box (nothing, taking no space, while the hub has not refused this version).
void update_required_notice(GuiApp& app);

}  // namespace nilvo::gui
