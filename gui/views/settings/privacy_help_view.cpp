/*
 * Draws the privacy block, the content of the clear dialog and the Help page, and holds the
 * setters behind the switches. Each setter writes the value twice, to app.settings and to the
 * agent, so a change should go through it rather than to the field alone. The record counts are a
 * snapshot in app.settings_page.ledger_status, which refresh_ledger_counts renews before the
 * summary line and the clear button read it. The buttons for clearing only raise flags for the
 * caller; nothing is deleted here.
 */
#include "gui/views/settings/privacy_help_view.hpp"

#include "agent/runner/ledger_files.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/usage/usage_report.hpp"
#include "core/version.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "platform/browser_launch.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <chrono>
#include <limits>

namespace nilvo::gui::views {

// Rounds down to the whole day with no time zone applied: 86399 gives 1970-01-01 and 86400 gives
// 1970-01-02.
std::string utc_date(std::uint64_t unix_seconds) {
  const std::chrono::sys_days day =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string diagnostics_summary_text(const std::optional<LedgerCounts>& counts, std::uint64_t now_unix) {
  std::string text;
  // No count yet and a count of nothing read the same. Unsaved records alone are enough to get
  // past this line.
  if (!counts || counts->records + counts->unsaved == 0) return tr("settings.diagnostics_empty");
  if (counts->records > 0) {
    // Clamped before the cast below, because a value above the signed maximum would turn into a
    // negative size.
    const auto bytes = std::min<std::uint64_t>(counts->bytes, std::numeric_limits<std::int64_t>::max());
    text = fill_placeholders(tr("settings.diagnostics_summary"),
                             {{"{n}", std::to_string(counts->records)},
                              {"{size}", format_size(static_cast<std::int64_t>(bytes))},
                              {"{date}", utc_date(counts->oldest.value_or(now_unix))}});
  }
  // Records of this run that no profile key lets the window store: said apart, as such.
  if (counts->unsaved > 0) {
    // With 3 stored and 2 unsaved records the two sentences are joined by a space; with 0 stored
    // the second stands alone.
    if (!text.empty()) text += " ";
    text += fill_placeholder(tr("settings.diagnostics_unsaved"), "{n}", std::to_string(counts->unsaved));
  }
  return text;
}

void refresh_ledger_counts(GuiApp& app, runtime::SteadyTime now) {
  auto& kept = app.settings_page.ledger_status;
  // The privacy block calls this at every draw, so the kept count spares a ledger load each time:
  // at 2.9 seconds it is still used, at 3.0 the ledger is counted again.
  if (kept && now - kept->at < std::chrono::seconds(3)) return;
  const agent::LedgerStatus status = agent::ledger_load();
  const agent::LedgerCounts counts = agent::ledger_counts(status);
  // Filled by position: the time of the count, which the age test above reads as `at`, comes
  // before the unsaved count.
  kept = LedgerCounts{counts.stored, counts.stored_bytes, status.oldest, now, counts.unsaved};
}

// Leaves share_diagnostics as it is: switching usage sharing off only disables that box, and its
// value shows again unchanged when usage sharing returns.
void set_share_usage(GuiApp& app, bool on) {
  app.settings.share_usage = on;
  agent::set_usage_sharing(on);
}

void set_share_diagnostics(GuiApp& app, bool on) {
  app.settings.share_diagnostics = on;
  agent::set_diagnostics_sharing(on);
}

void set_diagnostics_recording(GuiApp& app, bool on) {
  app.settings.diagnostics_enabled = on;
  agent::set_diagnostics_enabled(on);
}

namespace {

// The check box of diagnostics sharing and its hint, disabled (keeping its value) while usage
// sharing is off.
void share_diagnostics_toggle(GuiApp& app, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  // The box edits a copy, so the setting changes only through the setter, which also tells the
  // agent.
  bool diagnostics = app.settings.share_diagnostics;
  if (checkbox(tr("settings.share_diagnostics"), &diagnostics)) set_share_diagnostics(app, diagnostics);
  ImGui::EndDisabled();
  vgap(12);
  small_weak(tr("settings.share_diagnostics_hint") + " " + tr("settings.share_diagnostics_erase"));
}

// Opens the clear dialog; enabled only while there is something to clear.
void diagnostics_clear_button(bool enabled, bool& open) {
  ImGui::BeginDisabled(!enabled);
  // `open` is only ever raised here, so a draw without a click does not close a dialog that is
  // already open.
  if (toolkit::button(tr("settings.diagnostics_clear")) && enabled) open = true;
  ImGui::EndDisabled();
}

// The dialog's row: Cancel, then the red "Clear local diagnostics".
void diagnostics_clear_buttons(bool& cancel, bool& clear) {
  if (toolkit::button(tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  if (filled_button(tr("settings.diagnostics_clear"), toolkit::Rgba{185, 45, 55, 255})) clear = true;
}

}  // namespace

void privacy_settings_view(GuiApp& app) {
  auto& s = app.settings;
  strong_text(tr("settings.privacy"));
  bool usage = s.share_usage;
  if (checkbox(tr("settings.share_usage"), &usage)) set_share_usage(app, usage);
  hover_text(tr("settings.share_usage_hint"));
  // `s` is a reference, so this is the value after a click on the box above, and the diagnostics
  // box is enabled or disabled in the same frame.
  share_diagnostics_toggle(app, s.share_usage);
  vgap(14);
  bool recording = s.diagnostics_enabled;
  if (checkbox(tr("settings.diagnostics"), &recording)) set_diagnostics_recording(app, recording);
  hover_text(tr("settings.diagnostics_hint"));

  // Has to come before the summary and the button: on the first draw there is no snapshot until
  // this has run.
  refresh_ledger_counts(app, app.services.clock().now());
  vgap(10);
  small_weak(diagnostics_summary_text(app.settings_page.ledger_status, agent::ledger_now()));
  vgap(12);
  // The opposite of the summary's empty case, so the button is enabled exactly when the line
  // reports something, for example with 0 stored and 2 unsaved records.
  const bool any = app.settings_page.ledger_status &&
                   app.settings_page.ledger_status->records + app.settings_page.ledger_status->unsaved != 0;
  diagnostics_clear_button(any, app.diagnostics_clear_open);
}

void diagnostics_clear_dialog(std::uint64_t records, std::uint64_t bytes, bool& cancel, bool& clear) {
  const auto size = format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max())));
  // ImGui takes the wrap position in window coordinates, not as a width, hence the cursor's own x
  // is added.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
  toolkit::label(fill_placeholders(tr("settings.diagnostics_clear_body"), {{"{n}", std::to_string(records)}, {"{size}", size}}),
                 toolkit::kBodySize);
  ImGui::PopTextWrapPos();
  vgap(20);
  diagnostics_clear_buttons(cancel, clear);
}

void help_settings_view(GuiApp& app) {
  heading(tr("settings.sec_help"));
  if (toolkit::link(tr("settings.help_site"))) {
    if (auto opened = platform::open_browser(kSiteUrl); !opened) app.add_notice(opened.error());
  }
  vgap(12);
  strong_text(tr("settings.help_body"));
  vgap(26);
  ImGui::Separator();
  vgap(26);
  heading(tr("settings.about"));
  strong_text(fill_placeholder(tr("settings.about_version"), "{version}", core::kProgramVersion));
  strong_text(tr("app.tagline"));
  vgap(12);
  weak_text(tr("settings.about_stack"));
}

}  // namespace nilvo::gui::views
