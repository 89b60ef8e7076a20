/*
 * Lays out the window's fixed panels with Dear ImGui and decides when the next frame must come.
 * The bottom and side step runs first: it draws both panels and leaves their sizes in the root
 * window's storage, from which the central step works out the rectangle that remains. Transfer
 * values reach the status bar as a copy taken under the transfer lock, so drawing doesn't hold it.
 * Titles and trace words come from the same overlay flags and selected tab.
 */
#include "gui/app/layout.hpp"

#include "gui/app/central_panel.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui_internal.h>

#include <set>

namespace nilvo::gui {

namespace {

// The position and size are set in code on each call, so user moves and saved window settings are
// turned off. NoBringToFrontOnFocus keeps a clicked panel from rising above the windows drawn over
// it.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse;

// The storage slot under which the bottom panel remembers its content height.
constexpr ImGuiID kStatusHeightKey = 0x73746168;  // "stah"
// The side panel's width as this frame laid it out (the rail's collapse takes effect next frame).
constexpr ImGuiID kSideWidthKey = 0x73696477;  // "sidw"

// Begin reads the padding, rounding, border and fill, so they are pushed before it and popped
// right after it; otherwise the panel's contents would inherit them. The caller must finish the
// panel with ImGui::End.
void begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, toolkit::Rgba fill) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
  ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  toolkit::trace_rect("panel", id, pos, ImVec2(pos.x + size.x, pos.y + size.y));
}

// Kept in the storage of the frame's root (the implicit window every frame begins in), so that
// both panel steps read it before their own windows begin.
ImGuiStorage* root_storage() { return &ImGui::GetCurrentContext()->Windows[0]->StateStorage; }

// Until a height has been stored, the fallback is 36 + 2 * 2 = 40 points.
float remembered_status_height() {
  ImGuiStorage* storage = root_storage();
  const float interact = 36.0f + 2.0f * 2.0f;  // interact size plus the frame's margins
  return storage->GetFloat(kStatusHeightKey, interact);
}

}  // namespace

StatusSnapshot status_snapshot(GuiApp& app, double speed_ewma) {
  StatusSnapshot s;
  std::size_t paths = 0;  // the running send's paths, the links the engine reports
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& v = app.transfer_shared->value;
    s.state = v.phase;
    s.status_line = v.status_line;
    s.connections = v.connections;
    paths = v.path_rates.size();
    s.flags[0] = v.relayed;
    s.flags[1] = v.lan;
    s.flags[2] = v.link_kind;
    s.flags[3] = v.ipv6;
  }
  // The average counts only in state 2; in other states both rates stay 0, whatever the average
  // still holds.
  const double rate = s.state == 2 ? speed_ewma : 0.0;
  // A session's role outranks the tab, so switching pages during a transfer doesn't move the rate
  // to the other direction. Role 1 fills the receive rate and any other value the send rate.
  const std::uint8_t role = app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
  if (role == 1) {
    s.recv_rate = rate;
  } else {
    s.send_rate = rate;
  }
  // The count takes the first source that has something: reported paths, then the connection list,
  // then the adapters chosen in the settings. With none of them it keeps its default of 1.
  if (paths > 0) {
    s.connection_count = paths;
  } else if (!s.connections.empty()) {
    s.connection_count = s.connections.size();
  } else if (app.settings.multiconnect && !app.settings.selected_ifaces.empty()) {
    std::set<std::string> up;
    for (const auto& iface : app.interfaces) {
      // An adapter that bonds: not loopback, not link-local, not a virtual one.
      if (iface.usable && !iface.is_virtual) up.insert(iface.addr.to_string());
    }
    // Only chosen addresses that are up now are counted: three chosen with two up gives 2. If none
    // is up the count is 1, not 0.
    std::size_t found = 0;
    for (const auto& addr : app.settings.selected_ifaces) found += up.count(addr);
    s.connection_count = found == 0 || up.empty() ? 1 : found;
  }
  return s;
}

// An open overlay covers the tab, so the overlays are tested first, and the first one set wins.
// Keep this order in step with shown_page, or the title and the trace would name different pages.
std::string page_title(const GuiApp& app) {
  if (app.overlay_settings) return tr("settings.title");
  if (app.overlay_activity) return tr("nav.activity");
  if (app.overlay_speedtest) return tr("speedtest.title");
  if (app.overlay_contacts) return tr("nav.contacts");
  switch (app.selected_tab) {
    case Page::Receive: return tr("page.receive_title");
    case Page::Cloud: return tr("cloud.title");
    case Page::Connections: return tr("nav.connections");
    case Page::Send: break;
  }
  return tr("page.send_title");
}

std::string shown_page(const GuiApp& app) {
  if (app.overlay_start) return "start";
  if (app.overlay_settings) return "settings";
  if (app.overlay_activity) return "activity";
  if (app.overlay_speedtest) return "speedtest";
  if (app.overlay_contacts) return "contacts";
  switch (app.selected_tab) {
    case Page::Receive: return "receive";
    case Page::Cloud: return "cloud";
    case Page::Connections: return "connections";
    case Page::Send: break;
  }
  return "send";
}

void bottom_and_side_panels_step(GuiApp& app, Frame& frame) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const auto& palette = app.toolkit.palette;
  // Bottom panel: its content's height, at least 20 points, remembered from the last frame.
  const StatusSnapshot status = status_snapshot(app, app.speed_ewma);
  // The panel hangs from the window's bottom edge, so its height is needed before its content has
  // been laid out.
  const float height = std::max(20.0f, remembered_status_height());
  begin_panel("##status", ImVec2(vp->Pos.x, vp->Pos.y + vp->Size.y - height), ImVec2(vp->Size.x, height),
              ImVec2(8, 2), palette.panel_fill);
  const float top = ImGui::GetCursorPosY();
  if (app.hooks.status_bar) {
    app.hooks.status_bar(app, status);
  } else {
    ImGui::Dummy(ImVec2(0, 36.0f));  // the status bar's row
  }
  // The cursor has also moved past the item spacing after the last row, which is taken off; the 4
  // points are the 2 of padding above and below. The empty row gives 36 + 4 = 40, equal to the
  // fallback height, so it causes no extra repaint.
  const float content = ImGui::GetCursorPosY() - top - ImGui::GetStyle().ItemSpacing.y + 4.0f;
  // The half-point tolerance ignores rounding differences. A larger change is stored and an
  // immediate repaint requested, since this frame's panel already has the old height.
  if (std::fabs(content - height) > 0.5f) {
    root_storage()->SetFloat(kStatusHeightKey, std::max(20.0f, content));
    frame.output.request_repaint(std::chrono::milliseconds(0));
  }
  ImGui::End();

  // Side panel: the collapsed flag as it stands before the panel, for the whole frame.
  const bool collapsed = app.rail_collapsed;
  // side_panel receives the app and may change the flag, so the width is fixed and stored before
  // it runs. The central panel then starts where this panel ended.
  const float width = collapsed ? kRailCollapsedWidth : kRailExpandedWidth;
  root_storage()->SetFloat(kSideWidthKey, width);
  const ImVec2 side_pos = vp->Pos;
  const ImVec2 side_size(width, vp->Size.y - height);
  // The side padding leaves 58 - 12 = 46 points for content when collapsed and 210 - 28 = 182 when
  // expanded.
  begin_panel("##side", side_pos, side_size, ImVec2(collapsed ? 6.0f : 14.0f, 16.0f), palette.panel_fill);
  // The separator sits on the panel's edge, outside the padded clip rectangle.
  ImGui::PushClipRect(side_pos, ImVec2(side_pos.x + side_size.x, side_pos.y + side_size.y), false);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(side_pos.x + width - 0.5f, side_pos.y),
                                      ImVec2(side_pos.x + width - 0.5f, side_pos.y + side_size.y),
                                      palette.noninteractive.bg_stroke.color.u32(),
                                      palette.noninteractive.bg_stroke.width);
  ImGui::PopClipRect();
  side_panel(app, collapsed, frame.busy);
  ImGui::End();
}

void central_panel_step(GuiApp& app, Frame& frame) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The stored width is used rather than the current flag, which may have changed since the side
  // panel was drawn. The flag only supplies the fallback when no width has been stored.
  const float side = root_storage()->GetFloat(kSideWidthKey, app.rail_collapsed ? kRailCollapsedWidth : kRailExpandedWidth);
  const float bottom = std::max(20.0f, remembered_status_height());
  begin_panel("##central", ImVec2(vp->Pos.x + side, vp->Pos.y), ImVec2(vp->Size.x - side, vp->Size.y - bottom),
              ImVec2(8, 8), app.toolkit.palette.panel_fill);
  central_panel(app, frame);
  ImGui::End();
}

void repaint_pacing_step(GuiApp& app, Frame& frame) {
  bool firewall_busy = true;
  {
    std::lock_guard lock(app.firewall_cell->mutex);
    const auto& f = app.firewall_cell->value;
    // A firewall that hasn't been checked yet counts as busy, so frames keep coming until the
    // check's result can be shown.
    firewall_busy = f.checked ? f.busy : true;
  }
  bool preparing = false;
  // One pending entry is enough to keep repainting, so the scan stops there. This lock is taken
  // after the firewall's has been released; the two are not held together.
  if (app.send_list) {
    std::lock_guard lock(app.send_list->entries_mutex);
    for (const auto& e : app.send_list->entries) {
      if (std::holds_alternative<agent::PendingEntry>(e)) {
        preparing = true;
        break;
      }
    }
  }
  if (frame.wants_repaint || firewall_busy || preparing) frame.output.request_repaint(std::chrono::milliseconds(150));
}

}  // namespace nilvo::gui
