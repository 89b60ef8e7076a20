#include "gui/views/transfer/status_bar.hpp"

#include "gui/views/transfer/adapter_popup.hpp"

#include "core/plan.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>

namespace nilvo::gui {

namespace {

// The bottom panel's row (the interact size the shell reserves for the bar).
constexpr float kStatusBarRow = 36.0f;

// A send that waits for its receiver hosts (its code is what the receiver needs); once a
// receiver's link is up it is connected like a receive. A fan-out lobby hosts until it ends.
// A send that is reconnecting (its hub refused it, or the link is being dialled again) is
// connecting: its code cannot be used until the room is back.
// A session that ended leaves the bar idle: nothing is connected or disconnected any more.
void state_item(StatusBarModel& m, std::uint8_t phase, bool sending, bool linked, bool reconnecting) {
  switch (phase) {
    case kPhaseIdle: m.state = tr("statusbar.idle"); m.state_colour = kStateGrey; break;
    case kPhaseConnecting:
      m.state = tr(sending && !reconnecting ? "status.hosting" : "statusbar.connecting");
      m.state_colour = kStateAmber;
      break;
    case kPhaseRunning:
      m.state = tr(sending && !linked ? "status.hosting" : "status.connected");
      m.state_colour = kStateGreen;
      break;
    case kPhaseDone: m.state = tr("statusbar.idle"); m.state_colour = kStateGrey; break;
    default: m.state = tr("status.error"); m.state_colour = kStateRed; break;
  }
}

// The session's own page is in view: its tab (Send for a send, Receive for a receive) with no
// page over it, or Activity.
bool session_page_in_view(const GuiApp& app) {
  if (app.overlay_activity) return true;
  if (app.overlay_settings || app.overlay_speedtest || app.overlay_contacts || app.overlay_start) return false;
  return app.session_role == kNoRole || static_cast<std::uint8_t>(app.selected_tab) == app.session_role;
}

// The cloud tab is the page in view: the start and contacts pages over it keep it so.
bool cloud_in_view(const GuiApp& app) {
  return app.selected_tab == Page::Cloud && !app.overlay_settings && !app.overlay_activity && !app.overlay_speedtest;
}

void path_item(StatusBarModel& m, GuiApp& app, const StatusSnapshot& s) {
  m.path_tip = tr("settings.transport_tip");
  if (s.state != kPhaseRunning) {
    if (cloud_in_view(app) && app.cloud_transport_line) {
      if (auto line = app.cloud_transport_line(app)) {
        m.path = std::move(line->text);
        m.path_tip = std::move(line->tip);
        return;
      }
    }
    m.path = tr("statusbar.net_idle");
    return;
  }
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
  m.ipv6 = (s.flags[3] & 1) != 0;
}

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

std::string size_text(std::uint64_t n) {
  return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
}

std::string limit_text(std::uint64_t n) { return n == 0 ? tr("cloud.unlimited") : size_text(n); }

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

std::string account_summary_text(const GuiApp::AccountUsage& u) {
  // The plan's name as every account view writes it (not in capitals); the free plan has no
  // storage or upload caps to show (one byte each on the hub).
  const std::string plan = fill_placeholder(tr("cloud.plan_line"), "{plan}", u.plan);
  if (core::plan_tier(u.plan) == 0) return plan + " \u00b7 " + tr("cloud.free_plan_no_storage");
  return plan + " \u00b7 " +
         fill_placeholders(tr("cloud.storage_line"), {{"{used}", size_text(u.storage_used)}, {"{cap}", limit_text(u.storage_limit)}}) +
         " \u00b7 \u2b06 " + size_text(u.ingress) + " / " + limit_text(u.ingress_limit) + " \u00b7 \u2b07 " +
         size_text(u.egress) + " / " + limit_text(u.egress_limit);
}

std::optional<float> account_summary_width(float available) {
  const float width = available - 240;
  if (width > 40) return width;
  return std::nullopt;
}

std::string fit_text(const std::string& text, float width) {
  if (toolkit::text_width(text) <= width) return text;
  std::string cut = text;
  while (!cut.empty()) {
    // Back to the start of the last character.
    std::size_t end = cut.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut.resize(end);
    const std::string shown = cut + "\u2026";
    if (toolkit::text_width(shown) <= width) return shown;
  }
  return "\u2026";
}

StatusBarModel status_bar_model(GuiApp& app, const StatusSnapshot& s) {
  StatusBarModel m;
  const std::uint8_t role = app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
  std::string code;
  bool between_receivers = false;
  bool reconnecting = false;
  bool lobby_empty = false;  // a fan-out send that no receiver joined yet
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& v = app.transfer_shared->value;
    code = v.sas_code;
    between_receivers = v.session_end.has_value();
    reconnecting = !v.status_line.empty();
    lobby_empty = role == 0 && v.fanout_lobby && v.receivers.empty();
  }
  state_item(m, s.state, role == 0, !code.empty(), reconnecting);
  // A failed session is told on its own page and on Activity; elsewhere nothing runs.
  if (s.state == kPhaseFailed && !session_page_in_view(app)) {
    m.state = tr("statusbar.idle");
    m.state_colour = kStateGrey;
  }
  // A send that served a receiver waits for the next one.
  if (role == 0 && s.state == kPhaseConnecting && between_receivers) {
    m.state = tr("status.waiting_receivers");
    m.state_colour = kStateGreen;
  }

  m.show_verify = !code.empty() && (s.state == kPhaseConnecting || s.state == kPhaseRunning);
  if (m.show_verify) {
    if (auto peer = app.tag_peer_cell->find(app.code_field); peer && peer->pin_confirmed) {
      m.verified = fill_placeholder(tr("status.verified_peer"), "{tag}", "@" + peer->peer_tag);
    }
    m.code = std::move(code);
  }
  path_item(m, app, s);
  // A fan-out lobby has no link of its own: until a receiver's link is up nothing is negotiated.
  if (s.state == kPhaseRunning && lobby_empty && !s.flags[1]) {
    m.path = tr("statusbar.net_idle");
    m.path_colour = kStateGrey;
  }
  firewall_item(m, app.firewall_cell->copy());
  if (app.account_usage) {
    if (auto usage = app.account_usage(app)) m.account_summary = account_summary_text(*usage);
  }
  // Only a session that connects or runs moves bytes: the last rates do not stay after its end.
  const bool live = s.state == kPhaseConnecting || s.state == kPhaseRunning;
  m.down_rate = format_rate(live ? s.recv_rate : 0);
  m.up_rate = format_rate(live ? s.send_rate : 0);
  // No session moves bytes, the cloud tab's uploads or downloads do: the bar tells of them.
  if (!live && app.cloud_activity) {
    if (const auto cloud = app.cloud_activity(app)) {
      m.state = tr(cloud->uploading ? "cloud.status_uploading" : "cloud.status_downloading");
      m.state_colour = kStateGreen;
      m.up_rate = format_rate(cloud->up_rate);
      m.down_rate = format_rate(cloud->down_rate);
    }
  }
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
      if (ImGui::Selectable(m.code.c_str(), false, 0, ImVec2(toolkit::text_width(m.code), 0))) {
        ImGui::SetClipboardText(m.code.c_str());
        app.flash_message = std::make_pair(tr("common.copied"), app.services.clock().now());
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
      toolkit::trace_last_item("status", m.code);
    }
  }

  separator();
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
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##firewall", ImVec2(14, 16));
    toolkit::trace_last_item("firewall", m.firewall_tip);
    const float cx = at.x + 7, cy = at.y + 8;
    const ImVec2 shield[5] = {{cx - 6, cy - 7}, {cx + 6, cy - 7}, {cx + 6, cy + 1.4f}, {cx, cy + 7}, {cx - 6, cy + 1.4f}};
    ImGui::GetWindowDrawList()->AddConvexPolyFilled(shield, 5, m.firewall_colour.u32());
    if (ImGui::IsItemHovered()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip("%s", m.firewall_tip.c_str());
    }
    if (ImGui::IsItemClicked()) app.show_firewall_window = true;
  }

  if (m.account_summary) {
    // The room left after the last item decides (the indicator's 240 points kept free).
    ImGui::SameLine(0, 0);
    if (auto width = account_summary_width(ImGui::GetContentRegionAvail().x)) {
      separator();
      const std::string text = fit_text(*m.account_summary, *width);
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
      if (ImGui::Selectable((text + "##account").c_str(), false, 0, ImVec2(toolkit::text_width(text), 0))) {
        app.account_modal_open = true;
      }
      ImGui::PopStyleColor();
      if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", tr("cloud.account_title").c_str());
      }
      toolkit::trace_last_item("account", text);
    }
  }

  // The multiconnect indicator at the right end, with its adapter pop-up.
  multiconnect_indicator(app, {m.down_rate, m.up_rate, m.links}, snapshot.state);
  // The bar keeps the bottom panel's row height, so the panel never changes size with it.
  ImGui::SetCursorPosY(top + kStatusBarRow);
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace nilvo::gui
