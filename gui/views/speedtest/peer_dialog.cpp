/*
 * Draws the peer speed-test modal from a plain input record. peer_status and peer_rows turn that
 * record into a state and three texts, and the drawing steps below use nothing else to choose the
 * state line and fill the grid. The button's click goes back to the caller through
 * close_requested.
 */
#include "gui/views/speedtest/peer_dialog.hpp"

#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/app/speed_gauge.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

namespace nilvo::gui::views {

PeerStatus peer_status(const PeerSpeedtestDialog& in) {
  if (in.finished) return PeerStatus::Average;
  // A started test keeps measuring even when overdue; only one that never started can end up as
  // TooOld.
  if (in.started || !in.overdue) return PeerStatus::Measuring;
  return PeerStatus::TooOld;
}

std::string endpoint_text(const std::optional<std::string>& name, const std::optional<std::string>& detail) {
  std::string out = name.value_or("—") + "  ";
  if (detail) out += "· " + *detail;
  return out;
}

PeerRows peer_rows(const PeerSpeedtestDialog& in) {
  const std::string first = endpoint_text(in.first_name, in.first_detail);
  const std::string second = endpoint_text(in.second_name, in.second_detail);
  PeerRows rows;
  rows.host = in.first_is_host ? first : second;
  rows.client = in.first_is_host ? second : first;
  // Rounded to whole milliseconds: 23.6 reads "24 ms".
  rows.ping = in.ping_ms ? fmt::format("{:.0f} ms", *in.ping_ms) : "—";
  return rows;
}

namespace {

// Moves the cursor so that an item of this width sits in the middle: 300 in 380 free points moves
// it by 40. A wider item stays at the left edge.
void centre(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

// The spinner row under the gauge while the test runs or may still start.
void peer_speedtest_waiting() {
  // The clamp keeps a narrow window from moving the row left of its start.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x / 2 - 60));
  toolkit::spinner(7);
  ImGui::SameLine();
  weak_text(tr("speedtest.running"));
}

void peer_speedtest_gauge(const PeerSpeedtestDialog& in) {
  centre(300);
  // The full scale is chosen again from the rate on each draw.
  speed_gauge(in.rate_bps, in.finished, 300, gauge_full_scale_for(in.rate_bps), true);
  switch (peer_status(in)) {
    case PeerStatus::Average: {
      const std::string avg = tr("speedtest.avg");
      centre(toolkit::text_width(avg));
      weak_text(avg);
      break;
    }
    case PeerStatus::Measuring: peer_speedtest_waiting(); break;
    case PeerStatus::TooOld: coloured_text(tr("speedtest.peer_old"), ImGui::GetStyleColorVec4(ImGuiCol_Text)); break;
  }
}

void peer_speedtest_grid(const PeerSpeedtestDialog& in) {
  const PeerRows rows = peer_rows(in);
  // Pushed outside the table and popped whether or not it opens; EndTable may only follow a
  // BeginTable that returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable("##peer-st", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    const std::pair<std::string, std::string> lines[] = {
        {tr("speedtest.host"), rows.host}, {tr("speedtest.client"), rows.client}, {tr("speedtest.rtt"), rows.ping}};
    for (const auto& [name, value] : lines) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      strong_text(name);
      ImGui::TableNextColumn();
      toolkit::label(value, toolkit::kBodySize, true);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

bool peer_speedtest_close_button(bool finished) {
  const std::string text = tr(finished ? "common.ok" : "common.cancel");
  // At least 140 points, wider when a translated caption needs it; the same width is used for
  // centring and drawing.
  const float width = std::max(140.0f, toolkit::text_width(text, true));
  centre(width);
  const auto& palette = toolkit::tk().palette;
  ImGui::PushStyleColor(ImGuiCol_Button, palette.selection_fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  // The part after ## is not shown but counts towards the ImGui id.
  const bool clicked = ImGui::Button((text + "##peer-st-close").c_str(), ImVec2(width, 32));
  // Must follow the button directly, because it records the last item; tests find the button by
  // this caption.
  toolkit::trace_last_item("button", text);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  return clicked;
}

}  // namespace

void peer_speedtest_dialog(const PeerSpeedtestDialog& in, bool& close_requested) {
  // A zero-height item that holds the content at least 380 points wide.
  ImGui::Dummy(ImVec2(380, 0));
  peer_speedtest_gauge(in);
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::Separator();
  peer_speedtest_grid(in);
  ImGui::Dummy(ImVec2(0, 10));
  // Only ever raised here, so a request already set by the caller stays.
  if (peer_speedtest_close_button(in.finished)) close_requested = true;
  ImGui::Dummy(ImVec2(0, 2));
}

}  // namespace nilvo::gui::views
