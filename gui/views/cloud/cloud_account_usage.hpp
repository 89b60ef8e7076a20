#pragma once
// What the cloud tab lends the rest of the window: the "Account & usage" figures (the tab's last
// status: plan, limits, storage used, the month's traffic, and the number of live shared links;
// none while the tab holds no status, never fetched or signed out since), the status bar's
// transport line and the status bar's word of the tab's uploads and downloads.

#include "gui/app/record.hpp"
#include "gui/views/cloud/cloud_tab.hpp"

#include <optional>

namespace nilvo::gui::views {

std::optional<GuiApp::AccountUsage> cloud_account_usage(const CloudTab& tab);
// The jobs' ways and rates (each job's bytes over its time so far); none while no job runs.
std::optional<GuiApp::CloudActivity> cloud_activity(const CloudTab& tab, runtime::SteadyTime now);

// Fills GuiApp::account_usage and the status bar's GuiApp::cloud_transport_line and
// GuiApp::cloud_activity from the tab the cloud page keeps (none before its first draw).
void register_cloud_account_usage(GuiApp& app);

}  // namespace nilvo::gui::views
