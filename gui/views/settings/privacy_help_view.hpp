#pragma once
// The Security section's privacy and diagnostics block (usage and diagnostics sharing, the local
// diagnostics switch, their summary and the button that opens the clear dialog) and the Help
// section (the site's link, the help text and the About block with the program's version).

#include "gui/app/record.hpp"

#include <cstdint>
#include <string>

namespace nilvo::gui::views {

// The summary line: "Nothing recorded yet." without records, else "{n} record(s) · {size} ·
// since {date}" with the UTC date of the oldest file (today's, `now_unix`, when none has one).
std::string diagnostics_summary_text(const std::optional<LedgerCounts>& counts, std::uint64_t now_unix);
// "YYYY-MM-DD" of a Unix time, in UTC.
std::string utc_date(std::uint64_t unix_seconds);
// Counts the ledger again when nothing is kept or 3 whole seconds passed since it was counted.
void refresh_ledger_counts(GuiApp& app, runtime::SteadyTime now);

// The three switches, each handed to the engine at once.
void set_share_usage(GuiApp& app, bool on);
void set_share_diagnostics(GuiApp& app, bool on);
void set_diagnostics_recording(GuiApp& app, bool on);

void privacy_settings_view(GuiApp& app);

// The clear-diagnostics dialog's content, at most 420 points wide: what will be deleted (the
// record count and size the page counted), then Cancel and the red "Clear local diagnostics".
void diagnostics_clear_dialog(std::uint64_t records, std::uint64_t bytes, bool& cancel, bool& clear);
void help_settings_view(GuiApp& app);

// The site the Help link opens.
inline constexpr const char* kSiteUrl = "https://nilvo.app";

}  // namespace nilvo::gui::views
