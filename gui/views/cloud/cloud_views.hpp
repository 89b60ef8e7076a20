#pragma once
// The cloud tab's page and views: the texts they show (pure, tested), the page the shell's
// central panel draws while the cloud tab is selected, and the job list the activity page shows
// beside the tab. The page applies the results, fetches automatically, draws the browser and the
// dialogs, and hands the frame's one action to the dispatcher.

#include "gui/app/frame_types.hpp"
#include "gui/app/record.hpp"
#include "gui/views/cloud/cloud_actions.hpp"
#include "gui/views/cloud/cloud_tab.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::gui::views {

// "YYYY-MM-DD HH:MM" in UTC (proleptic Gregorian, seconds dropped).
std::string unix_to_civil(std::int64_t secs);
// The hover text of the toolbar's QUIC switch: what it does, or, on a service without its QUIC
// endpoint, that uploads go over HTTPS (over plain HTTP for an http:// hub).
std::string quic_switch_tip(const CloudTab& tab);
// "• {name} — {size}, modified {date}", filled in one pass.
std::string overwrite_item_text(const OverwriteItem& item);
// The speed-test phase as the panel words it ("up1" -> "Measuring upload — 1 stream…").
std::string speedtest_phase_text(std::string_view phase, std::uint64_t streams);
// "Measured {ago} over {proto}: …" of a stored record at `now_unix`.
std::string stored_record_text(const cloud::SpeedtestRecord& record, std::int64_t now_unix);

// The rows with progress, rate and Cancel; the id whose Cancel was clicked.
std::optional<std::uint64_t> cloud_jobs_list(const std::vector<CloudJobRow>& rows);

// The tasks a new tab works with (none given: the live ones on the record's runtime).
using CloudTasksFactory = std::function<std::shared_ptr<CloudTasks>(GuiApp&)>;
// The tab of the record (made on first use, and again after a profile change replaced it).
CloudTab& app_cloud_tab(GuiApp& app, const CloudTasksFactory& tasks = {});
// The page, one frame: true when the user asked to sign in.
bool cloud_page(GuiApp& app, CloudTab& tab, Frame& frame);
// The shell's hooks of the cloud tab.
void register_cloud_tab(GuiApp& app, CloudTasksFactory tasks = {});

// The activity page's cloud card (cloud_activity.cpp): whether the tab has running jobs (its
// results applied first), Cancel as on the tab, and the card itself ("nCloud" and the job rows).
bool cloud_activity_active(GuiApp& app);
void cancel_cloud_activity_job(GuiApp& app, std::uint64_t id);
ActivitySection cloud_activity_section();

// The views the page composes (cloud_browser.cpp, cloud_table.cpp, cloud_shares_view.cpp,
// cloud_speedtest_view.cpp). `escape`: Escape was pressed in this frame (it closes the speed-test
// window).
void cloud_browser_view(CloudTab& tab, CloudAction& action, bool dialog_open, bool signed_in, runtime::SteadyTime now,
                        bool escape);
// The file table; its name column `name_width` wide; controls off while `busy`.
void cloud_file_table(CloudTab& tab, CloudAction& action, float name_width, bool busy);
// The share links table; its item column `item_width` wide; `now` in Unix seconds.
void shares_table(CloudTab& tab, CloudAction& action, float item_width, std::int64_t now);
void share_dialog_view(CloudTab& tab, CloudAction& action);
void share_edit_view(CloudTab& tab, CloudAction& action);
// The file view's card: "Save to:", the HTTPS lane and its hint, the stored measurement.
void cloud_settings_card(CloudTab& tab, CloudAction& action, bool busy);
// The speed-test window's content; its Cancel or OK sets `close_request`.
void speedtest_panel(CloudTab& tab, bool& close_request);

// A share's expiry at `now`: "never", "expired", or "expires in {d}" with core::time_left_text
// ("7d", "24h", "60m", "89s").
std::string share_expiry_text(std::optional<std::int64_t> expires_at, std::int64_t now);
// The mail link's encoding: A-Z a-z 0-9 - . _ ~ kept, every other byte "%XX".
std::string mail_encode(std::string_view text);
// "mailto:?subject=…&body=…" for a created link of the item `name`.
std::string share_mail_link(const std::string& name, const std::string& url);

}  // namespace nilvo::gui::views
