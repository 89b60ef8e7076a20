/*
 * Draws the one-row bar at the bottom of the window and handles the clicks on it. On each call
 * status_bar_model first condenses the caller's snapshot, the transfer record, the firewall cell
 * and the app hooks into a StatusBarModel; status_bar then lays the items out from left to right
 * from that model. Phase, path flags and rates come from the snapshot, while the compare code is
 * read from the live transfer record under its mutex, so the two can be a moment apart. Clicks on
 * the path, shield and account items only set a flag in the app record.
 */
#include "gui/transfer/status_bar.hpp"

#include "gui/transfer/adapter_popup.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>

namespace nilvo::gui {

namespace {

// The bottom panel's row (the interact size the shell reserves for the bar).
constexpr float kStatusBarRow = 36.0f;

// The phase alone picks text and colour, except that a running session reads differently for a
// send and a receive. Every value without a case of its own, kPhaseFailed among them, ends up as
// the red error.
void state_item(StatusBarModel& m, std::uint8_t phase, bool sending) {
  switch (phase) {
    case kPhaseIdle: m.state = tr("statusbar.idle"); m.state_colour = kStateGrey; break;
    case kPhaseConnecting: m.state = tr("statusbar.connecting"); m.state_colour = kStateAmber; break;
    case kPhaseRunning:
      m.state = tr(sending ? "status.hosting" : "status.connected");
      m.state_colour = kStateGreen;
      break;
    case kPhaseDone: m.state = tr("status.disconnected"); m.state_colour = kStateGrey; break;
    default: m.state = tr("status.error"); m.state_colour = kStateRed; break;
  }
}

// The cloud tab is the page in view: the start and contacts pages over it keep it so.
bool cloud_in_view(const GuiApp& app) {
  return app.selected_tab == Page::Cloud && !app.overlay_settings && !app.overlay_activity && !app.overlay_speedtest;
}

// Outside the running phase the flags are not read and no path_colour is set; status_bar draws a
// path without a colour as dimmed text with no dot.
void path_item(StatusBarModel& m, GuiApp& app, const StatusSnapshot& s) {
  m.path_tip = tr("settings.transport_tip");
  if (s.state != kPhaseRunning) {
    if (cloud_in_view(app) && app.cloud_transport_line) {
      if (auto line = app.cloud_transport_line(app)) {
        m.path = std::move(*line);
        m.path_tip = tr("cloud.protocol_tip");
        return;
      }
    }
    m.path = tr("statusbar.net_idle");
    return;
  }
  // The order of the tests is the rule: LAN wins over relay, and relay over the transport kind.
  // Flags starting 0, 1, 1 therefore show the red relay text, although kind 1 alone would show
  // QUIC in green.
  const auto relayed = s.flags[0], lan = s.flags[1], kind = s.flags[2];
  if (lan) {
    m.path = tr("statusbar.net_lan");
    m.path_colour = kStateGreen;
  } else if (relayed) {
    m.path = tr("statusbar.net_relay");
    m.path_colour = kStateRed;
  } else if (kind == 0) {
    m.path = tr("statusbar.net_pending");
    m.path_colour = kStateGrey;
  } else if (kind == 1) {
    m.path = tr("statusbar.net_quic");
    m.path_colour = kStateGreen;
  } else {
    m.path = tr("statusbar.net_https");
    m.path_colour = kStateAmber;
  }
  // Only the lowest bit counts: 3 shows the IPv6 mark, 2 does not.
  m.ipv6 = (s.flags[3] & 1) != 0;
}

// Colour and tip are filled in even when the item stays hidden. Busy is tested before
// rule_present, so a rule being added shows amber whatever was there before.
void firewall_item(StatusBarModel& m, const FirewallState& f) {
  m.show_firewall = f.checked && f.enabled;
  if (f.busy) {
    m.firewall_colour = kStateAmber;
    m.firewall_tip = tr("firewall.adding");
  } else if (f.rule_present) {
    m.firewall_colour = kStateGreen;
    m.firewall_tip = f.message.value_or(tr("firewall.added"));
  } else {
    m.firewall_colour = kStateRed;
    m.firewall_tip = tr("firewall.prompt") + "\n" + tr("firewall.add_button");
  }
}

// Draw-list shapes take no layout space, so the Dummy reserves an 11 by 11 box and the circle goes
// into its middle (radius 4.5 leaves a margin of 1). The Dummy stays the last item, which lets the
// caller test hovering right after the call.
void dot(toolkit::Rgba colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(11, 11));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.5f, at.y + 5.5f), 4.5f, colour.u32());
  ImGui::SameLine();
}

void separator() {
  ImGui::SameLine(0, 6);
  ImGui::TextDisabled("|");
  ImGui::SameLine(0, 6);
}

}  // namespace

StatusBarModel status_bar_model(GuiApp& app, const StatusSnapshot& s) {
  StatusBarModel m;
  // A session's own role wins over the tab, so a running receive still reads as connected while
  // the user looks at the Send tab.
  const std::uint8_t role = app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
  state_item(m, s.state, role == 0);

  std::string code;
  bool between_receivers = false;
  {
    // Both values are copied under one lock, so they belong to the same moment, and the lock is
    // released before the other cells and hooks are asked.
    std::lock_guard lock(app.transfer_shared->mutex);
    code = app.transfer_shared->value.sas_code;
    between_receivers = !app.transfer_shared->value.session_end.empty();
  }
  // A send that served a receiver waits for the next one: it hosts, it does not connect.
  if (role == 0 && s.state == kPhaseConnecting && between_receivers) {
    // Replaces the amber connecting text, so it has to come after state_item.
    m.state = tr("status.waiting_receivers");
    m.state_colour = kStateGreen;
  }
  // The phase test matters as well as the code: disconnect_session leaves sas_code in the record,
  // and the done phase is what hides it.
  m.show_verify = !code.empty() && (s.state == kPhaseConnecting || s.state == kPhaseRunning);
  if (m.show_verify) {
    if (auto peer = app.tag_peer_cell->find(app.code_field); peer && peer->pin_confirmed) {
      m.verified = fill_placeholder(tr("status.verified_peer"), "{tag}", "@" + peer->peer_tag);
    }
    m.code = std::move(code);
  }
  path_item(m, app, s);
  firewall_item(m, app.firewall_cell->copy());
  // The hook may be empty; only whether it returns a value is used here.
  m.show_account = app.account_usage && app.account_usage(app).has_value();
  m.down_rate = format_rate(s.recv_rate);
  m.up_rate = format_rate(s.send_rate);
  // A count of 0 is shown as 1; 3 stays 3.
  m.links = std::max<std::size_t>(1, s.connection_count);
  return m;
}

void status_bar(GuiApp& app, const StatusSnapshot& snapshot) {
  const StatusBarModel m = status_bar_model(app, snapshot);
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + 9);
  dot(m.state_colour);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("statusbar.state_tip").c_str());
  ImGui::TextUnformatted(m.state.c_str());
  toolkit::trace_last_item("status", m.state);

  if (m.show_verify) {
    separator();
    const std::string tip = tr("sas.compare_hint") + "\n\n" + tr("sas.click_copy");
    if (m.verified) {
      dot(kStateGreen);
      ImGui::TextUnformatted(m.verified->c_str());
      toolkit::trace_last_item("status", *m.verified);
    } else {
      ImGui::TextUnformatted(tr("status.verify").c_str());
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
      ImGui::SameLine();
      // The explicit width keeps the clickable area to the code itself; a width of 0 would stretch
      // it over the rest of the row.
      if (ImGui::Selectable(m.code.c_str(), false, 0, ImVec2(toolkit::text_width(m.code), 0))) {
        ImGui::SetClipboardText(m.code.c_str());
        app.flash_message = std::make_pair(tr("common.copied"), app.services.clock().now());
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
      toolkit::trace_last_item("status", m.code);
    }
  }

  separator();
  // The group turns dot, text and IPv6 mark into one item, so the hover and click tests after
  // EndGroup cover all of them.
  ImGui::BeginGroup();
  if (m.path_colour) {
    dot(*m.path_colour);
    ImGui::TextUnformatted(m.path.c_str());
  } else {
    ImGui::TextDisabled("%s", m.path.c_str());
  }
  if (m.ipv6) {
    ImGui::SameLine();
    ImGui::TextDisabled("IPv6");
  }
  ImGui::EndGroup();
  toolkit::trace_last_item("status", m.path);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", m.path_tip.c_str());
  }
  if (ImGui::IsItemClicked()) app.connection_modal_open = true;

  if (m.show_firewall) {
    separator();
    // Read before the button is submitted, because that moves the cursor. With the position at
    // (100, 200) the centre is (107, 208), and the shield spans 101 to 113 across and 201 to 215
    // down.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##firewall", ImVec2(14, 16));
    const float cx = at.x + 7, cy = at.y + 8;
    // The corners run in order around the outline, as the convex fill needs.
    const ImVec2 shield[5] = {{cx - 6, cy - 7}, {cx + 6, cy - 7}, {cx + 6, cy + 1.4f}, {cx, cy + 7}, {cx - 6, cy + 1.4f}};
    ImGui::GetWindowDrawList()->AddConvexPolyFilled(shield, 5, m.firewall_colour.u32());
    if (ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip("%s", m.firewall_tip.c_str());
    }
    if (ImGui::IsItemClicked()) app.firewall_modal_open = true;
  }

  if (m.show_account) {
    separator();
    const std::string text = tr("cloud.account_title");
    if (ImGui::Selectable(text.c_str(), false, 0, ImVec2(toolkit::text_width(text), 0))) app.account_modal_open = true;
    toolkit::trace_last_item("status", text);
  }

  // The multiconnect indicator at the right end, with its adapter pop-up.
  multiconnect_indicator(app, {m.down_rate, m.up_rate, m.links}, snapshot.state);
  // The bar keeps the bottom panel's row height, so the panel never changes size with it.
  ImGui::SetCursorPosY(top + kStatusBarRow);
  // Moving the cursor does not by itself extend the window's content; an item, even an empty one,
  // has to follow for the height to count.
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace nilvo::gui
