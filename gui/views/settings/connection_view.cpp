#include "gui/views/settings/connection_view.hpp"

#include "gui/app/i18n.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>

namespace nilvo::gui::views {

namespace {

constexpr std::array<RoutePolicy, 4> kPolicies = {RoutePolicy::Automatic, RoutePolicy::DirectOnly,
                                                  RoutePolicy::RelayOnly, RoutePolicy::TurnOnly};
constexpr std::array<const char*, 3> kTransportKeys = {"settings.transport_auto", "settings.transport_quic",
                                                       "settings.transport_https"};
// Fixed technical names, not translated.
constexpr std::array<const char*, 4> kCipherNames = {"Auto (negotiate best)", "AES-128-GCM", "AES-256-GCM",
                                                     "ChaCha20-Poly1305"};
constexpr std::array<const char*, 3> kLevelKeys = {"common.fast", "common.default", "common.max"};

void policy_row(SettingsMirror& s) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  strong_text(tr("settings.route_policy"));
  ImGui::PopStyleVar();
  RoutePolicy policy = route_policy(s);
  if (begin_combo("##route_policy", tr(route_policy_key(policy)), 320)) {
    for (RoutePolicy p : kPolicies) {
      if (choice(tr(route_policy_key(p)), p == policy)) policy = p;
    }
    end_combo();
  }
  hover_text(tr("settings.route_policy_tip"));
  set_route_policy(s, policy);
}

void transport_row(SettingsMirror& s) {
  vgap(16);
  strong_text(tr("settings.transport"));
  if (begin_combo("##transport", tr(kTransportKeys[std::min<std::size_t>(s.transport, 2)]), 320)) {
    for (std::uint8_t i = 0; i < kTransportKeys.size(); ++i) {
      if (choice(tr(kTransportKeys[i]), s.transport == i)) s.transport = i;
    }
    end_combo();
  }
  hover_text(tr("settings.transport_tip"));
}

void cipher_row(SettingsMirror& s) {
  vgap(16);
  strong_text(tr("settings.encryption"));
  if (begin_combo("##cipher", kCipherNames[std::min<std::size_t>(s.cipher, 3)], 320)) {
    for (std::uint8_t i = 0; i < kCipherNames.size(); ++i) {
      if (choice(kCipherNames[i], s.cipher == i)) s.cipher = i;
    }
    end_combo();
  }
  hover_text(tr("settings.encryption_tip"));
}

bool text_field(const char* id, std::string& value, float width, const char* hint = nullptr) {
  std::array<char, 1024> buffer{};
  value.copy(buffer.data(), std::min(value.size(), buffer.size() - 1));
  ImGui::SetNextItemWidth(width);
  const bool changed = hint != nullptr ? ImGui::InputTextWithHint(id, hint, buffer.data(), buffer.size())
                                       : ImGui::InputText(id, buffer.data(), buffer.size());
  if (changed) value = buffer.data();
  return changed;
}

void advanced_rows(SettingsMirror& s) {
  vgap(26);
  ImGui::Separator();
  vgap(22);
  strong_text(tr("settings.advanced"));
  vgap(14);
  strong_text(tr("settings.signal_url"));
  text_field("##signal_url", s.signal, 420);
  vgap(16);
  checkbox(tr("settings.allow_fanout"), &s.allow_fanout);
  hover_text(tr("settings.allow_fanout_tip"));
  vgap(16);
  const std::string mirror = tr("settings.mirror_s3");
  strong_text(mirror);
  text_field("##mirror_s3", s.web_seed_s3, 420, mirror.c_str());
  hover_text(tr("settings.mirror_s3_tip"));
}

void speed_limit_row(SettingsMirror& s) {
  vgap(20);
  strong_text(tr("settings.speed_limit"));
  ImGui::SameLine();
  const double lo = 0, hi = kSpeedLimitMax;
  ImGui::SetNextItemWidth(160);
  ImGui::DragScalar("##speed_limit", ImGuiDataType_Double, &s.bandwidth_mbps, 1.0f, &lo, &hi, "%.0f Mbit/s",
                    ImGuiSliderFlags_AlwaysClamp);
  hover_text(tr("settings.speed_limit_tip"));
  if (s.bandwidth_mbps <= 0) {
    ImGui::SameLine();
    weak_text(tr("settings.unlimited"));
  }
}

void compression_row(SettingsMirror& s) {
  vgap(16);
  ImGui::BeginGroup();
  strong_text(tr("settings.compress"));
  ImGui::SameLine();
  bool on = compression_on(s);
  if (toolkit::toggle_switch("##compress", &on).changed) set_compression(s, on);
  ImGui::SameLine();
  ImGui::BeginDisabled(!on);
  const std::uint8_t codec = shown_codec(s);
  if (begin_combo("##codec", codec == 2 ? "lz4" : "zstd", 90)) {
    if (choice("zstd", codec == 1)) choose_codec(s, 1);
    if (choice("lz4", codec == 2)) choose_codec(s, 2);
    end_combo();
  }
  ImGui::SameLine();
  if (begin_combo("##level", tr(kLevelKeys[std::min<std::size_t>(s.compress_level, 2)]), 110)) {
    for (std::uint8_t i = 0; i < kLevelKeys.size(); ++i) {
      if (choice(tr(kLevelKeys[i]), s.compress_level == i)) s.compress_level = i;
    }
    end_combo();
  }
  ImGui::EndDisabled();
  ImGui::EndGroup();
  hover_text(tr("settings.compress_tip"));
}

}  // namespace

RoutePolicy route_policy(const SettingsMirror& s) {
  if (s.force_turn) return RoutePolicy::TurnOnly;
  if (s.relay) return RoutePolicy::RelayOnly;
  if (s.no_fallback) return RoutePolicy::DirectOnly;
  return RoutePolicy::Automatic;
}

void set_route_policy(SettingsMirror& s, RoutePolicy policy) {
  s.relay = policy == RoutePolicy::RelayOnly;
  s.no_fallback = policy == RoutePolicy::DirectOnly;
  s.force_turn = policy == RoutePolicy::TurnOnly;
}

const char* route_policy_key(RoutePolicy policy) {
  switch (policy) {
    case RoutePolicy::DirectOnly: return "settings.route_direct";
    case RoutePolicy::RelayOnly: return "settings.route_relay";
    case RoutePolicy::TurnOnly: return "settings.route_turn";
    case RoutePolicy::Automatic: break;
  }
  return "settings.route_auto";
}

bool compression_on(const SettingsMirror& s) { return s.compress_codec == 1 || s.compress_codec == 2; }

void set_compression(SettingsMirror& s, bool on) {
  if (on) {
    s.compress_codec = s.last_codec == 2 ? 2 : 1;
  } else {
    s.compress_codec = 0;
  }
}

std::uint8_t shown_codec(const SettingsMirror& s) {
  const std::uint8_t c = compression_on(s) ? s.compress_codec : s.last_codec;
  return c == 2 ? 2 : 1;
}

void choose_codec(SettingsMirror& s, std::uint8_t codec) {
  if (codec != 1 && codec != 2) return;
  s.compress_codec = codec;
  s.last_codec = codec;
}

void set_multiconnect(SettingsMirror& s, bool on) {
  if (on && !s.multiconnect && s.transport == 0) s.transport = 1;
  s.multiconnect = on;
}

void interface_choice_list(std::vector<std::string>& selected, const std::vector<agent::InterfaceEntry>& interfaces) {
  const auto entries = bondable_interfaces(interfaces);
  if (entries.empty()) {
    weak_text(tr("settings.no_bondable_ifaces"));
    return;
  }
  for (const auto& entry : entries) {
    bool checked = std::find(selected.begin(), selected.end(), entry.address) != selected.end();
    if (checkbox(entry.label + "##if-" + entry.address, &checked)) set_interface_selected(selected, entry.address, checked);
  }
}

void multiconnect_settings_ui(GuiApp& app) {
  auto& s = app.settings;
  bool on = s.multiconnect;
  if (checkbox(tr("settings.multiconnect"), &on)) set_multiconnect(s, on);
  hover_text(tr("settings.multiconnect_tip"));
  if (!s.multiconnect) return;
  ImGui::PushID("mc-ifaces");
  ImGui::Indent();
  interface_choice_list(s.selected_ifaces, app.interfaces);
  ImGui::Unindent();
  ImGui::PopID();
}

void connection_settings_view(GuiApp& app, bool enabled) {
  auto& s = app.settings;
  ImGui::BeginDisabled(!enabled);
  ImGui::PushItemWidth(620);
  policy_row(s);
  transport_row(s);
  cipher_row(s);
  advanced_rows(s);
  vgap(20);
  multiconnect_settings_ui(app);
  speed_limit_row(s);
  compression_row(s);
  ImGui::PopItemWidth();
  ImGui::EndDisabled();
}

}  // namespace nilvo::gui::views
