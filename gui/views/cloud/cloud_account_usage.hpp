#pragma once
// The "Account & usage" window's figures from the cloud tab: the tab's last status (plan,
// limits, storage used, the month's traffic) and the number of live shared links it lists.
// None while the tab holds no status (never fetched, or signed out since).

#include "gui/app/record.hpp"
#include "gui/views/cloud/cloud_tab.hpp"

#include <optional>

namespace nilvo::gui::views {

std::optional<GuiApp::AccountUsage> cloud_account_usage(const CloudTab& tab);

// Fills GuiApp::account_usage from the tab the cloud page keeps (none before its first draw).
void register_cloud_account_usage(GuiApp& app);

}  // namespace nilvo::gui::views
