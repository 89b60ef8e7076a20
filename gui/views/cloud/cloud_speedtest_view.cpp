// The file view's settings card (the download folder, the HTTPS lane with its hint, the stored
// measurement with Forget) and the speed-test window's panel (the phase while the test runs; the
// head line, the Upload, QUIC upload and Download gauges and the stored note after; Cancel or OK).

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/speed_gauge.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_view_parts.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "runtime/clock.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;

namespace {

// The button's height also sets the row's height: save_to_row centres the lower label and field
// against it.
constexpr float kChooseWidth = 36, kChooseHeight = 30;
constexpr float kNoteSize = 11.5f;

const std::array<const char*, 3> kLaneKeys = {"cloud.http_auto", "cloud.http_h2", "cloud.http_http1"};

// A lane of 0 to 2 indexes kLaneKeys directly; the tab's starting value 3 would run past the end,
// so it shows as 2. tab_cloud_client clamps the same way, so the combo names the lane the client
// is really given.
std::uint8_t shown_lane(const CloudTab& tab) { return tab.http_lane <= 2 ? tab.http_lane : 2; }

// "Save to:", the folder as text, and "…" for the system's folder dialog.
void save_to_row(CloudTab& tab, CloudAction& action) {
  const float y = ImGui::GetCursorPosY();
  const float right = ImGui::GetCursorPosX() + ImGui::CalcItemWidth();  // the card's inner edge
  // Half the height difference between the button and a framed item: with a frame of 22 the label
  // and field start (30 - 22) / 2 = 4 lower. The row's own y is kept, because the button goes back
  // to it.
  const float lift = std::max(0.0f, (kChooseHeight - ImGui::GetFrameHeight()) / 2);
  ImGui::SetCursorPosY(y + lift);
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("s3.save_to"), toolkit::kBodySize);
  ImGui::SameLine();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The field takes what the label and button leave. With the edge at 500, the cursor at 80 and
  // spacing 8 it gets 500 - 80 - 36 - 8 = 376. ImGui reads a negative width as a distance from the
  // right edge, hence the clamp on a narrow card.
  ImGui::SetNextItemWidth(std::max(0.0f, right - ImGui::GetCursorPosX() - kChooseWidth - spacing));
  toolkit::text_field("##cloud-save-to", tab.download_dir);
  toolkit::trace_last_item("field", "cloud-save-to");
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  // `picking` is shared with the upload dialogs and is cleared by FilesPicked or
  // DownloadDirPicked, so this button stays off while either kind of dialog is open.
  ImGui::BeginDisabled(tab.picking);
  if (ImGui::Button("\xE2\x80\xA6##cloud-save-to", ImVec2(kChooseWidth, kChooseHeight))) {
    action = CloudAction::of(Kind::ChooseDownloadDir);
  }
  ImGui::EndDisabled();
  toolkit::trace_last_item("button", "cloud-save-to.choose");
  hover_text(tr("common.choose"));
}

// Leaves tab.http_lane alone and only reports the choice through `action`, with the lane's index
// as its argument.
void http_lane_row(CloudTab& tab, CloudAction& action, bool busy) {
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("cloud.http_mode"), toolkit::kBodySize);
  ImGui::SameLine();
  const std::uint8_t current = shown_lane(tab);
  ImGui::BeginDisabled(busy);
  const bool open = begin_combo("##cloud-http-lane", tr(kLaneKeys[current]), 220);
  hover_text(tr("cloud.http_mode_hint"));
  if (open) {
    for (std::uint8_t lane = 0; lane < kLaneKeys.size(); ++lane) {
      // choice() has to come first: with the comparison in front, short-circuiting would skip the
      // call and the current lane would be missing from the list. Picking the current lane again
      // sends no action.
      if (choice(tr(kLaneKeys[lane]), lane == current) && lane != current) {
        action = CloudAction::of(Kind::SetHttpLane, lane);
      }
    }
    end_combo();
  }
  ImGui::EndDisabled();
}

void stored_record_row(CloudTab& tab, CloudAction& action, bool busy, std::int64_t now_unix) {
  if (!tab.stored_speedtest_record) {
    wrapped_label(tr("cloud.st_record_none"), kNoteSize, false);
    return;
  }
  const std::string forget = tr("cloud.st_forget");
  const float button = toolkit::text_width(forget, true);
  ImGui::AlignTextToFramePadding();
  // Keeps room for the button and a gap of 12 beside the text: 500 available and a button of 80
  // wrap the text at 408. Below 160 the text would become a thin column, so it keeps 160 and the
  // button may have to go onto its own line.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(160.0f, ImGui::GetContentRegionAvail().x - button - 12));
  toolkit::label(stored_record_text(*tab.stored_speedtest_record, now_unix), kNoteSize, false);
  ImGui::PopTextWrapPos();
  (void)toolkit::same_line_if_fits(button);
  ImGui::BeginDisabled(busy);
  if (toolkit::button(forget)) action = CloudAction::of(Kind::ForgetSpeedtest);
  ImGui::EndDisabled();
  hover_text(tr("cloud.st_forget_tip"));
}

// --- the speed-test panel ----------------------------------------------------------------------

// A label centred in the column that starts at `x` and is `width` wide.
void column_label(float x, float width, const std::string& text, float size, bool strong) {
  // The width depends on the font, so the text is measured in the size it is then drawn in. A text
  // wider than its column starts at the column's left edge.
  ImGui::PushFont(toolkit::tk().fonts.at(size));
  const float w = toolkit::text_width(text);
  ImGui::PopFont();
  ImGui::SetCursorPosX(x + std::max(0.0f, (width - w) / 2));
  toolkit::label(text, size, strong);
}

struct SpeedColumn {
  std::string title, transport;
  double rate = 0;
  std::string caption;
};

// ImGui puts each new item back at the line's start, so every part sets its own x from the
// column's.
void speed_column(float x, float width, const SpeedColumn& c, float full_scale) {
  column_label(x, width, c.title, toolkit::kBodySize, true);
  column_label(x, width, c.transport, 11, false);
  ImGui::SetCursorPosX(x + std::max(0.0f, (width - 168) / 2));
  speed_gauge(c.rate, true, 168, full_scale, false);
  column_label(x, width, format_rate(c.rate), 20, true);
  column_label(x, width, c.caption, kNoteSize, false);
}

void result_view(const CloudSpeedtestResult& result) {
  const auto& r = result.record;
  centred_label(fill_placeholders(tr("cloud.speedtest_head"),
                                  {{"{mb}", std::to_string(r.mb)}, {"{n}", std::to_string(r.parallel)}}),
                toolkit::kBodySize);
  vgap(6);
  const std::string streams = fill_placeholders(tr("cloud.st_streams"), {{"{n}", std::to_string(r.parallel)}});
  const auto single = [](double bps) { return fill_placeholders(tr("cloud.st_single"), {{"{speed}", format_rate(bps)}}); };
  const std::string proto = r.protocol.value_or(std::string());
  const std::array<SpeedColumn, 3> columns = {
      SpeedColumn{tr("cloud.st_upload"), proto, r.parallel_up_bps, streams + " \xC2\xB7 " + single(r.single_up_bps)},
      SpeedColumn{tr("cloud.st_quic"), "QUIC \xC2\xB7 UDP", r.quic_up_bps.value_or(0), tr("cloud.st_one_conn")},
      SpeedColumn{tr("cloud.st_download"), proto, r.parallel_down_bps, streams + " \xC2\xB7 " + single(r.single_down_bps)}};
  // One peak for all three gauges gives them the same scale, so their needles can be compared. A
  // missing QUIC rate counts as 0: 40 up, 90 down and no QUIC give 90.
  const double peak = std::max({std::max(0.0, r.parallel_up_bps), r.parallel_down_bps, r.quic_up_bps.value_or(0)});
  const float full_scale = gauge_full_scale_for(peak);
  const float x0 = ImGui::GetCursorPosX(), top = ImGui::GetCursorPosY();
  const float width = ImGui::GetContentRegionAvail().x / 3;
  float bottom = top;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Each column is drawn from the same top, and `bottom` remembers the lowest end, as a wrapped
    // caption can make one column longer. The pushed index keeps equal ImGui ids in the three
    // columns apart.
    ImGui::SetCursorPosY(top);
    ImGui::PushID(static_cast<int>(i));
    speed_column(x0 + width * static_cast<float>(i), width, columns[i], full_scale);
    ImGui::PopID();
    bottom = std::max(bottom, ImGui::GetCursorPosY());
  }
  ImGui::SetCursorPos(ImVec2(x0, bottom));
  // A record that could not be saved (a locked profile, a state file that cannot be replaced) has
  // no time of its own and is not claimed as the server's steering record.
  if (r.at != 0) {
    vgap(6);
    ImGui::PushTextWrapPos(0.0f);
    centred_label(tr("cloud.st_stored"), toolkit::kBodySize, false);
    ImGui::PopTextWrapPos();
  }
}

}  // namespace

// The rows share one `action`, so a later row's choice would replace an earlier one's in the same
// frame. `busy` locks the lane and Forget; the folder row depends on `picking` alone.
void cloud_settings_card(CloudTab& tab, CloudAction& action, bool busy) {
  save_to_row(tab, action);
  vgap(4);
  http_lane_row(tab, action, busy);
  wrapped_label(tr("cloud.http_mode_hint"), kNoteSize, false);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(runtime::wall_now().time_since_epoch()).count();
  stored_record_row(tab, action, busy, std::max<std::int64_t>(0, secs));
}

// The presence of speedtest_result alone selects the view. Cancel and OK raise the same flag,
// which is never lowered here; stopping a running test is left to the caller.
void speedtest_panel(CloudTab& tab, bool& close_request) {
  // Holds the content at least 540 wide in both states, so a third is 180 and the 168 gauge fits
  // its column.
  ImGui::Dummy(ImVec2(540, 0));
  if (!tab.speedtest_result) {
    vgap(18);
    centred_spinner(22);
    vgap(8);
    centred_label(speedtest_phase_text(tab.speedtest_phase->copy(), 4), toolkit::kBodySize, false);
    vgap(18);
  } else {
    result_view(*tab.speedtest_result);
  }
  vgap(10);
  const std::string text = tr(tab.speedtest_result ? "common.ok" : "common.cancel");
  const float width = std::max(140.0f, toolkit::text_width(text, true));
  centre_next(width);
  const auto& palette = toolkit::tk().palette;
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  ImGui::PushStyleColor(ImGuiCol_Button, palette.selection_fill.vec4());
  // ImGui hashes the visible word along with the suffix, so Cancel and OK are different buttons: a
  // press begun on Cancel does not complete on OK if the result arrives in between.
  if (ImGui::Button((text + "##cloud-st-close").c_str(), ImVec2(width, 32))) close_request = true;
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  toolkit::trace_last_item("button", text);
  vgap(2);
}

}  // namespace nilvo::gui::views
