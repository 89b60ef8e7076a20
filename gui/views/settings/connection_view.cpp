#include "gui/views/settings/connection_view.hpp"

#include "gui/app/hub_answer.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/repaint.hpp"
#include "gui/app/settings_drafts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"

#include "settings/app_settings.hpp"
#include "signal/hub_check.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace nilvo::gui::views {

namespace {

constexpr std::array<RoutePolicy, 4> kPolicies = {RoutePolicy::Automatic, RoutePolicy::DirectOnly,
                                                  RoutePolicy::RelayOnly, RoutePolicy::TurnOnly};
constexpr std::array<const char*, 3> kTransportKeys = {"settings.transport_auto", "settings.transport_quic",
                                                       "settings.transport_https"};
// The cipher names are fixed technical names, not translated; the automatic choice is words.
constexpr std::array<const char*, 4> kCipherNames = {"settings.cipher_auto", "AES-128-GCM", "AES-256-GCM",
                                                     "ChaCha20-Poly1305"};

std::string cipher_text(std::size_t i) { return i == 0 ? tr(kCipherNames[0]) : std::string(kCipherNames[i]); }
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
  if (begin_combo("##cipher", cipher_text(std::min<std::size_t>(s.cipher, 3)), 320)) {
    for (std::uint8_t i = 0; i < kCipherNames.size(); ++i) {
      if (choice(cipher_text(i), s.cipher == i)) s.cipher = i;
    }
    end_combo();
  }
  hover_text(tr("settings.encryption_tip"));
}

// `width` points wide, or the line's room in a narrow window.
float fitted(float width) { return std::min(width, ImGui::GetContentRegionAvail().x); }

bool text_field(const char* id, std::string& value, float width, const char* hint = nullptr) {
  ImGui::SetNextItemWidth(fitted(width));
  return toolkit::text_field(id, value, 0, hint);
}

// Dials the saved address once and keeps its answer, unless a later address took its place.
boost::asio::awaitable<void> hub_check_task(std::string url, SharedPtr<std::optional<HubCheck>> cell,
                                            std::shared_ptr<RepaintSignal> repaint) {
  auto checking = signal::check_hub_address(url);
  auto answer = co_await std::move(checking);
  {
    std::lock_guard lock(cell->mutex);
    if (cell->value && cell->value->address == url) cell->value->answer = std::move(answer);
  }
  if (repaint) repaint->request(std::chrono::milliseconds(0));
}

// A line under a field in the settings' error red.
void error_line(const std::string& text) {
  coloured_text(text, ImVec4(200 / 255.0f, 90 / 255.0f, 90 / 255.0f, 1.0f));
  toolkit::trace_last_item("error", text);
}

// Under a refusal that held the window's close: what closing it again does.
void close_held_line(const SettingsPageState& page) {
  if (page.close_held_for) small_weak(tr("settings.close_again"));
}

// What the last saved hub address answered, while it is the hub in use.
void hub_check_line(GuiApp& app) {
  const auto check = app.settings_page.hub_check->copy();
  if (!check || check->address != app.settings.signal) return;
  if (!check->answer) {
    small_weak(fill_placeholder(tr("settings.hub_checking"), "{address}", check->address));
    return;
  }
  const HubAnswerLine line = hub_answer_line(check->address, *check->answer);
  if (line.fault) {
    error_line(line.text);
  } else {
    small_weak(line.text);
  }
}

// The hub address: typed into a draft, saved once the user is done with it.
void hub_row(GuiApp& app) {
  auto& page = app.settings_page;
  strong_text(tr("settings.signal_url"));
  std::string shown = page.hub_draft.value_or(app.settings.signal);
  if (text_field("##signal_url", shown, 420)) page.hub_draft = shown;
  toolkit::trace_last_item("field", "signal_url");
  if (ImGui::IsItemDeactivatedAfterEdit()) commit_hub_address(app, shown);
  small_weak(tr("settings.signal_url_hint"));
  if (page.hub_error) {
    error_line(*page.hub_error);
    close_held_line(page);
  } else {
    hub_check_line(app);
  }
}

void advanced_rows(GuiApp& app) {
  auto& s = app.settings;
  vgap(26);
  ImGui::Separator();
  vgap(22);
  strong_text(tr("settings.advanced"));
  vgap(14);
  hub_row(app);
  vgap(16);
  checkbox(tr("settings.allow_fanout"), &s.allow_fanout);
  hover_text(tr("settings.allow_fanout_tip"));
  vgap(16);
  const std::string mirror = tr("settings.mirror_s3");
  strong_text(mirror);
  text_field("##mirror_s3", s.web_seed_s3, 420, mirror.c_str());
  hover_text(tr("settings.mirror_s3_tip"));
}

// The speed limit: a text field that takes typing (a whole number of Mbit/s), saved once the
// user is done with it; a refused text stays in the field with its reason under the row.
void speed_limit_row(GuiApp& app) {
  auto& page = app.settings_page;
  auto& s = app.settings;
  vgap(20);
  ImGui::AlignTextToFramePadding();
  strong_text(tr("settings.speed_limit"));
  ImGui::SameLine();
  std::string shown = page.speed_limit_draft.value_or(speed_limit_text(s.bandwidth_mbps));
  if (text_field("##speed_limit", shown, 110)) page.speed_limit_draft = shown;
  toolkit::trace_last_item("field", "speed_limit");
  const bool done = ImGui::IsItemDeactivatedAfterEdit();
  hover_text(tr("settings.speed_limit_tip"));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  toolkit::label("Mbit/s", toolkit::kBodySize);
  if (s.bandwidth_mbps <= 0) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    weak_text(tr("settings.unlimited"));
  }
  if (done) commit_speed_limit(app, shown);
  if (page.speed_limit_error) {
    error_line(*page.speed_limit_error);
    close_held_line(page);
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

void commit_hub_address(GuiApp& app, const std::string& typed) {
  if (!take_hub_draft(app, typed)) return;
  // The built-in hub is known; any other is dialled once to say whether it is a hub.
  const std::string& address = app.settings.signal;
  if (address == settings::kDefaultSignalUrl || !app.services.runtime) return;
  auto& page = app.settings_page;
  page.hub_check->set(HubCheck{address, std::nullopt});
  page.hub_check_task = app.services.runtime->spawn(hub_check_task(address, page.hub_check, app.services.repaint));
}

void commit_speed_limit(GuiApp& app, const std::string& typed) { take_speed_limit_draft(app, typed); }

std::string speed_limit_text(double mbps) {
  if (!std::isfinite(mbps)) return "0";
  return fmt::format("{}", mbps);
}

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

void interface_choice_list(std::vector<std::string>& selected, const std::vector<agent::LocalInterface>& interfaces) {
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
  advanced_rows(app);
  vgap(20);
  multiconnect_settings_ui(app);
  speed_limit_row(app);
  compression_row(s);
  ImGui::PopItemWidth();
  ImGui::EndDisabled();
}

}  // namespace nilvo::gui::views
