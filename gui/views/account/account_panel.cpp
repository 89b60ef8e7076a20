#include "gui/views/account/account_panel.hpp"

#include "core/plan.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "gui/app/account_tasks.hpp"
#include "gui/app/cards.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/account/account_model.hpp"
#include "platform/browser_launch.hpp"
#include "signal/cells.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>

namespace nilvo::gui::views {

namespace {

constexpr float kBody = toolkit::kBodySize;
const ImVec4 kErrorRed(200 / 255.0f, 90 / 255.0f, 90 / 255.0f, 1.0f);

ImU32 colour_of(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

void strong(std::string_view text) { toolkit::label(text, kBody); }
void weak(std::string_view text) { toolkit::label(text, kBody, false); }

bool wide_button(std::string_view text) {
  const float width = std::max(200.0f, ImGui::GetContentRegionAvail().x);
  const std::string label(text);
  const bool clicked = ImGui::Button(label.c_str(), ImVec2(width, 26));
  toolkit::trace_last_item("button", text);
  return clicked;
}

void open_page(GuiApp& app, const char* url) {
  if (auto opened = platform::open_browser(url); !opened) app.add_notice(opened.error());
}

void copy_tag(GuiApp& app, const std::string& text) {
  ImGui::SetClipboardText(text.c_str());
  flash(app, tr("tag.copy_toast"), app.services.clock().now());
}

// The running sign-in's URL when the browser could not be opened: the URL and a copy button.
void sign_in_url_row(GuiApp& app) {
  const auto url = app.sign_in_url_cell->copy();
  if (!url || url->opened || url->url.empty()) return;
  vgap(12);
  weak(tr("settings.sign_in_url"));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(url->url.c_str());
  ImGui::PopTextWrapPos();
  toolkit::trace_last_item("label", "sign-in-url");
  if (toolkit::button(tr("settings.copy_url"))) ImGui::SetClipboardText(url->url.c_str());
}

void identity_text(const LabelParts& parts, const std::optional<std::string>& tag) {
  ImGui::BeginGroup();
  if (tag) {
    strong("@" + *tag);
    weak(parts.name);
  } else {
    strong(parts.name);
  }
  if (parts.email) weak(*parts.email);
  ImGui::EndGroup();
}

void account_actions(GuiApp& app, const std::optional<std::string>& tag) {
  if (tag) {
    const std::string text = "@" + *tag;
    if (wide_button(text)) copy_tag(app, text);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("tag.copy_tooltip").c_str());
  } else if (can_choose_tag(app.tag_state, true)) {
    if (wide_button(tr("tag.choose_menu"))) app.tag_state.dialog_requested = true;
  }
  if (wide_button(tr("settings.twofa"))) start_twofa(app);
  if (reset_offered() && wide_button(tr("account.reset_profile"))) app.reset_profile_confirm_open = true;
  if (wide_button(tr("settings.sign_out"))) sign_out(app, SignOutFrom::Panel);
}

// One notice line: its 2 points of space and a line of body text, with the spacing after each.
float status_room() {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  return 2 + spacing + toolkit::tk().fonts.at(kBody)->FontSize + spacing;
}

// The lines under the panel's buttons: the running sign-in's URL (its browser could not be
// opened), the last error in red, the notice; at least one notice line's room. What reaches
// below that room.
float status_lines(GuiApp& app, const AccountRecord& account) {
  const float top = ImGui::GetCursorPosY();
  if (account.busy) sign_in_url_row(app);
  if (account.error) {
    vgap(10);
    ImGui::PushStyleColor(ImGuiCol_Text, kErrorRed);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(account.error->c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    toolkit::trace_last_item("error", *account.error);
  }
  const std::optional<std::string> notice = app.account_state->copy().notice;
  if (notice) {
    vgap(10);
    weak(*notice);
  }
  const float drawn = ImGui::GetCursorPosY() - top;
  const float room = status_room();
  const float rest = room - drawn - ImGui::GetStyle().ItemSpacing.y;
  if (rest > 0) ImGui::Dummy(ImVec2(0, rest));
  return std::max(0.0f, drawn - room);
}

}  // namespace

bool reset_offered() {
  if (!core::active_account()) return false;
  if (core::held_profile_key()) return false;  // the copy wipes itself as it goes
  return core::profile_sealed();
}

void draw_avatar(float size, const std::string& initials, ImU32 colour, std::optional<ImTextureID> picture) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + size, min.y + size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::Dummy(ImVec2(size, size));
  if (picture) {
    dl->AddImageRounded(*picture, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 255), size / 2);
    toolkit::trace_rect("image", "avatar", min, max);
    return;
  }
  const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
  dl->AddCircleFilled(c, size / 2, colour, 32);
  ImFont* font = toolkit::tk().fonts.at(0.42f * size);
  if (font != nullptr) {
    const float px = font->FontSize;
    const ImVec2 ts = font->CalcTextSizeA(px, FLT_MAX, 0, initials.c_str());
    dl->AddText(font, px, ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), IM_COL32(255, 255, 255, 255), initials.c_str());
  }
  toolkit::trace_rect("avatar", initials, min, max);
}

namespace {

// The narrow header: the avatar centred in the row, the full text as its tooltip.
void header_avatar_compact(const HeaderModel& m, std::optional<ImTextureID> picture, ImVec2 row_min, float width,
                           bool hovered) {
  ImGui::SetCursorScreenPos(ImVec2(row_min.x + (width - 28) / 2, row_min.y + 3));
  draw_avatar(28, m.initials, colour_of(m.colour), picture);
  if (hovered) ImGui::SetTooltip("%s", m.text.c_str());
}

// The wide header's row: the avatar, the text, the small arrow. A user's name or tag is cut to 15
// characters; the state's own words ("Not signed in" in a long language) stay whole. Either is
// cut further with "…" only where the row has no room for it.
void header_row_content(const HeaderModel& m, bool signed_in, std::optional<ImTextureID> picture, ImVec2 row_min,
                        float width) {
  ImGui::SetCursorScreenPos(ImVec2(row_min.x + 4, row_min.y + 5));
  draw_avatar(24, m.initials, colour_of(m.colour), picture);
  ImGui::SameLine(0, 6);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_min.y + 8));
  const float room = row_min.x + width - ImGui::GetCursorScreenPos().x - 3 - 10 - 2;
  ImGui::PushFont(toolkit::tk().fonts.at(kBody));
  const std::string text = toolkit::elided(signed_in ? truncate_chars(m.text, 15) : m.text, room);
  ImGui::PopFont();
  toolkit::label(text, kBody, false);
  ImGui::SameLine(0, 3);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 c(p.x + 5, row_min.y + 17);
  ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y - 2), ImVec2(c.x + 3.5f, c.y - 2),
                                                ImVec2(c.x, c.y + 3),
                                                toolkit::tk().palette.noninteractive.fg_stroke.color.u32());
}

// The pop-up's content: the panel, at least as wide as the header row and 260 points; what the
// panel's lines reach below their room is kept under `overflow_id` of the header's `storage`
// (the window the header is drawn in) for the next frame's place.
void account_popup_body(GuiApp& app, float width, ImGuiStorage* storage, ImGuiID overflow_id) {
  ImGui::Dummy(ImVec2(std::max(260.0f, width - 2 * ImGui::GetStyle().WindowPadding.x), 0));
  if (app.toolkit.keys.pressed(toolkit::Key::Escape)) ImGui::CloseCurrentPopup();
  storage->SetFloat(overflow_id, account_plan_view(app));
  // The pop-up takes the height of this frame's content on the next one: draw that one now,
  // not at the next pointer move (the buttons would move under the pointer then).
  const ImGuiID content_id = ImGui::GetID("##account-popup-content");
  const float content = ImGui::GetCursorPosY();
  if (content != storage->GetFloat(content_id, -1)) toolkit::tk().request_repaint(std::chrono::milliseconds(0));
  storage->SetFloat(content_id, content);
  toolkit::trace_rect("window", "account-popup", ImGui::GetWindowPos(),
                      ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                             ImGui::GetWindowPos().y + ImGui::GetWindowSize().y));
}

}  // namespace

void account_header(GuiApp& app, bool collapsed) {
  const AccountRecord account = app.account_state->copy();
  const HeaderModel m = header_model(account, app.tag_state.my_tag);
  const std::optional<ImTextureID> picture = account.display ? app.avatar_texture : std::nullopt;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 row_min = ImGui::GetCursorScreenPos();
  const ImVec2 row_max(row_min.x + width, row_min.y + 34);
  const bool clicked = ImGui::InvisibleButton("##account-header", ImVec2(width, 34));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::SetCursorScreenPos(row_min);
  if (collapsed) {
    header_avatar_compact(m, picture, row_min, width, hovered);
  } else {
    header_row_content(m, account.display.has_value(), picture, row_min, width);
  }
  ImGui::SetCursorScreenPos(ImVec2(row_min.x, row_max.y));
  ImGui::Dummy(ImVec2(0, 0));
  toolkit::trace_rect("account-header", m.text, row_min, row_max);
  if (clicked) {
    if (ImGui::IsPopupOpen("##account-popup")) ImGui::CloseCurrentPopup();
    else ImGui::OpenPopup("##account-popup");
  }
  // Above the header, which sits at the bottom of the side panel. The panel's buttons stay where
  // the pointer found them: a notice line fits the room kept for it under the buttons, and lines
  // beyond that room (a long error) reach down over the header instead of pushing the buttons
  // up; only the window's foot stops them. The overflow is last frame's, as is the pop-up's size.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID overflow_id = ImGui::GetID("##account-popup-overflow");
  if (!ImGui::IsPopupOpen("##account-popup")) storage->SetFloat(overflow_id, 0);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float foot = std::min(row_min.y - 2 + storage->GetFloat(overflow_id, 0),
                              viewport->WorkPos.y + viewport->WorkSize.y);
  ImGui::SetNextWindowPos(ImVec2(row_min.x, foot), ImGuiCond_Always, ImVec2(0, 1));
  if (ImGui::BeginPopup("##account-popup")) {
    account_popup_body(app, width, storage, overflow_id);
    ImGui::EndPopup();
  }
}

namespace {

// The spinner and "Signing in…", with the Cancel that stops the wait for the browser.
void signing_in_row(GuiApp& app) {
  toolkit::spinner();
  ImGui::SameLine();
  strong(tr("settings.signing_in"));
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) cancel_sign_in(app);
}

// The grey "?" and the not-signed-in lines.
void signed_out_row(const GuiApp& app) {
  draw_avatar(34, "?", colour_of(kSignedOutGrey), std::nullopt);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  strong(tr("settings.not_signed_in"));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 240);
  weak(sign_in_hint(app));
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

// The avatar (the picture when there is one) and the identity's name, tag and address.
void identity_row(GuiApp& app, const std::string& label, const std::optional<std::string>& tag) {
  draw_avatar(34, name_initials(label), colour_of(avatar_palette(label)), app.avatar_texture);
  ImGui::SameLine(0, 8);
  identity_text(split_label(label), tag);
}

}  // namespace

float account_plan_view(GuiApp& app) {
  const AccountRecord account = app.account_state->copy();
  const std::optional<std::string> tag = app.tag_state.my_tag;
  if (!account.display && account.busy) {
    signing_in_row(app);
  } else if (!account.display) {
    signed_out_row(app);
    vgap(12);
    ImGui::Separator();
    if (wide_button(tr("settings.sign_in"))) start_sign_in(app);
  } else {
    identity_row(app, *account.display, tag);
    if (auto line = plan_line(signal::session_cell_get(), account.plan)) {
      vgap(12);
      weak(*line);
    }
    if (toolkit::link(tr("plan.manage"))) open_page(app, kAccountPage);
    if (toolkit::link(tr("settings.signin_methods"))) open_page(app, kSignInMethodsPage);
    vgap(12);
    ImGui::Separator();
    account_actions(app, tag);
  }
  return status_lines(app, account);
}


namespace {

void usage_bar(std::uint64_t used, std::uint64_t limit, std::string_view label) {
  const std::string percent = format_usage_percent(used, limit);
  std::string text = label.empty() ? percent
                                   : std::string(label) + " " + format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(used, INT64_MAX))) +
                                         " \xC2\xB7 " + percent;
  ImGui::ProgressBar(usage_fraction(used, limit), ImVec2(-1, 0), text.c_str());
  toolkit::trace_last_item("usage-bar", text);
}

std::string capped_size(std::uint64_t n) { return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))); }

std::string cap_text(std::uint64_t limit) { return limit == 0 ? tr("cloud.unlimited") : capped_size(limit); }

// "@tag" as a strong label that copies itself when clicked.
void tag_copy_label(GuiApp& app, const std::string& tag) {
  const std::string text = "@" + tag;
  strong(text);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("tag.copy_tooltip").c_str());
  if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) copy_tag(app, text);
}

// The avatar and a column: the name, the tag, the e-mail address.
void account_window_identity(GuiApp& app, const std::string& display, const std::optional<std::string>& tag) {
  const LabelParts parts = split_label(display);
  draw_avatar(36, name_initials(display), colour_of(avatar_palette(display)), app.avatar_texture);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  strong(parts.name);
  if (tag) tag_copy_label(app, *tag);
  if (parts.email) weak(*parts.email);
  ImGui::EndGroup();
}

// "Plan: name" (the name as the plan line above writes it), then the largest file the plan takes
// when known.
void plan_row(const std::string& plan_name, const std::optional<std::string>& limit) {
  strong(fill_placeholder(tr("cloud.plan_line"), "{plan}", plan_name));
  if (limit) {
    ImGui::SameLine();
    weak("\xC2\xB7 " + fill_placeholder(tr("host.max_file_size"), "{limit}", *limit));
  }
}

}  // namespace

void account_window_body(GuiApp& app, const std::optional<std::string>& display,
                         const std::optional<std::string>& limit, bool& open) {
  ImGui::Dummy(ImVec2(400, 0));
  const std::optional<std::string> tag = app.tag_state.my_tag;
  if (display) {
    account_window_identity(app, *display, tag);
    if (!tag && can_choose_tag(app.tag_state, true)) {
      vgap(12);
      if (toolkit::button(tr("tag.choose_menu"))) {
        app.tag_state.dialog_requested = true;
        open = false;
      }
    }
    vgap(16);
    ImGui::Separator();
    vgap(12);
  }
  const std::optional<GuiApp::AccountUsage> usage = app.account_usage ? app.account_usage(app) : std::nullopt;
  std::string plan_name;
  if (usage) {
    plan_name = usage->plan;
  } else if (auto cell = signal::session_cell_get()) {
    plan_name = cell->plan;
  } else {
    plan_name = std::string(core::plan_name(app.account_state->copy().plan.value_or("")));
  }
  plan_row(std::move(plan_name), limit);
  if (usage && core::plan_tier(usage->plan) == 0) {
    // The free plan holds nothing on the hub (its caps of one byte are no storage to show).
    vgap(14);
    weak(tr("cloud.free_plan_no_storage"));
  } else if (usage) {
    vgap(14);
    weak(fill_placeholders(tr("cloud.storage_line"),
                           {{"{used}", capped_size(usage->storage_used)}, {"{cap}", cap_text(usage->storage_limit)}}));
    if (usage->storage_limit != 0) usage_bar(usage->storage_used, usage->storage_limit, "");
    vgap(16);
    weak(fill_placeholders(tr("cloud.traffic_line"), {{"{month}", usage->month},
                                                      {"{up}", capped_size(usage->ingress)},
                                                      {"{up_cap}", cap_text(usage->ingress_limit)},
                                                      {"{down}", capped_size(usage->egress)},
                                                      {"{down_cap}", cap_text(usage->egress_limit)}}));
    if (usage->ingress_limit != 0) usage_bar(usage->ingress, usage->ingress_limit, "\xE2\xAC\x86");
    if (usage->egress_limit != 0) usage_bar(usage->egress, usage->egress_limit, "\xE2\xAC\x87");
    vgap(16);
    weak(fill_placeholder(tr("cloud.shared_links_count"), "{n}", std::to_string(usage->shared_links)));
  }
  vgap(12);
  if (toolkit::button(tr("common.close"))) open = false;
}

namespace {

// Cancel, then the red "Start over".
void reset_profile_buttons(bool& cancel, bool& confirm) {
  if (toolkit::button(tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  if (filled_button(tr("account.reset_profile_confirm"), toolkit::Rgba{185, 45, 55, 255})) confirm = true;
}

}  // namespace

void reset_profile_body(bool& cancel, bool& confirm) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  strong(tr("account.reset_profile_body"));
  ImGui::PopTextWrapPos();
  vgap(20);
  reset_profile_buttons(cancel, confirm);
}

void register_account_views(GuiApp& app) {
  app.hooks.account_area = account_header;
  app.modal_contents.account_usage = account_window_body;
  app.modal_contents.reset_confirm = reset_profile_body;
}

}  // namespace nilvo::gui::views
