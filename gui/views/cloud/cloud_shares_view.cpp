// The share links: the My shares table, the create dialog (with the created link, Copy and the
// mail link) and the edit dialog. Views only set the frame's action.

#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "runtime/clock.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <chrono>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::wall_now().time_since_epoch()).count();
}

std::string downloads_text(const cloud::ShareInfo& s) {
  const std::string n = std::to_string(s.downloads);
  if (s.max_downloads) {
    return fill_placeholders(tr("cloud.share_downloads_max"), {{"{n}", n}, {"{max}", std::to_string(*s.max_downloads)}});
  }
  return fill_placeholders(tr("cloud.share_downloads"), {{"{n}", n}});
}

std::string expiry_text(const cloud::ShareInfo& s, std::int64_t now) {
  if (s.revoked) return tr("cloud.revoked");
  if (!s.expires_at) return tr("cloud.expiry_never");
  if (*s.expires_at <= now) return tr("cloud.share_expired");
  return unix_to_civil(*s.expires_at);
}

void error_line(const std::optional<std::string>& error) {
  if (!error) return;
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  toolkit::label(*error, toolkit::kBodySize);
  ImGui::PopStyleColor();
}

const char* const kExpiryKeys[] = {"cloud.expiry_never", "cloud.expiry_1h", "cloud.expiry_24h", "cloud.expiry_7d",
                                   "cloud.expiry_30d"};

bool expiry_combo(const char* id, std::uint8_t& choice, bool keep_first) {
  std::vector<std::string> names;
  if (keep_first) names.push_back(tr("cloud.keep_current"));
  for (const char* key : kExpiryKeys) names.push_back(tr(key));
  bool changed = false;
  if (choice >= names.size()) choice = 0;
  if (ImGui::BeginCombo(id, names[choice].c_str())) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (ImGui::Selectable(names[i].c_str(), i == choice)) {
        choice = static_cast<std::uint8_t>(i);
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}

}  // namespace

void shares_table(CloudTab& tab, CloudAction& action) {
  toolkit::label(tr("cloud.shares_help"), toolkit::kBodySize, false);
  bool revoked = tab.show_revoked;
  if (toolkit::toggle_switch("##cloud-show-revoked", &revoked).changed) tab.show_revoked = revoked;
  ImGui::SameLine();
  toolkit::label(tr("cloud.show_revoked"), toolkit::kBodySize);
  if (tab.shares_loading) {
    toolkit::spinner(7);
  }
  const std::int64_t now = unix_now();
  std::size_t shown = 0;
  if (ImGui::BeginTable("##cloud-shares", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
    ImGui::TableSetupColumn(tr("cloud.column_shared_item").c_str());
    ImGui::TableSetupColumn(tr("cloud.column_access").c_str());
    ImGui::TableSetupColumn(tr("cloud.column_downloads").c_str());
    ImGui::TableSetupColumn(tr("cloud.column_expiry").c_str());
    ImGui::TableSetupColumn(tr("cloud.column_actions").c_str());
    ImGui::TableHeadersRow();
    for (std::size_t i = 0; i < tab.shares.size(); ++i) {
      const auto& s = tab.shares[i];
      if (s.revoked && !tab.show_revoked) continue;
      ++shown;
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      toolkit::label(s.path, toolkit::kBodySize);
      toolkit::label(fill_placeholders(tr("cloud.share_created_on"), {{"{date}", unix_to_civil(s.created_at)}}),
                     toolkit::kBodySize, false);
      ImGui::TableNextColumn();
      toolkit::label(s.has_password ? tr("cloud.access_password") : tr("cloud.access_anyone"), toolkit::kBodySize, false);
      ImGui::TableNextColumn();
      toolkit::label(downloads_text(s), toolkit::kBodySize, false);
      ImGui::TableNextColumn();
      toolkit::label(expiry_text(s, now), toolkit::kBodySize, false);
      ImGui::TableNextColumn();
      if (!s.revoked) {
        if (toolkit::button(tr("cloud.copy"))) ImGui::SetClipboardText(s.url.c_str());
        ImGui::SameLine();
        if (toolkit::button(tr("cloud.edit_share"))) action = CloudAction::of(Kind::EditShare, 0, s.token);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
        if (toolkit::button(tr("cloud.share_revoke"))) action = CloudAction::of(Kind::AskRevoke, 0, s.token);
        ImGui::PopStyleColor();
      } else {
        toolkit::label(std::string(kDash), toolkit::kBodySize, false);
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (shown == 0 && !tab.shares_loading) {
    toolkit::label(tr("cloud.shares_none"), toolkit::kBodySize);
    toolkit::label(tr("cloud.shares_empty_body"), toolkit::kBodySize, false);
    if (toolkit::button(tr("cloud.browse_files"))) action = CloudAction::of(Kind::ShowFiles);
  }
}

void share_dialog_view(CloudTab& tab, CloudAction& action) {
  if (tab.share_created) {
    toolkit::label(tr("cloud.share_created"), toolkit::kBodySize);
    std::string url = tab.share_created->url;
    ImGui::SetNextItemWidth(360);
    ImGui::InputText("##cloud-share-url", &url, ImGuiInputTextFlags_ReadOnly);
    ImGui::SameLine();
    if (toolkit::button(tr("cloud.copy"))) ImGui::SetClipboardText(tab.share_created->url.c_str());
    if (toolkit::button(tr("common.close"))) action = CloudAction::of(Kind::CloseShareDialog);
    return;
  }
  toolkit::label(tr("cloud.share_password"), toolkit::kBodySize);
  ImGui::SetNextItemWidth(220);
  // Typing goes to the password from the dialog's first frame: the request is made where the
  // field is drawn and asked again each frame until the field holds the keyboard (a request
  // spent on a frame without the field would leave the typed text nowhere), or a click went
  // somewhere first.
  if (ImGui::IsWindowAppearing()) tab.focus_request = CloudFocus::Share;
  const bool focusing = tab.focus_request == CloudFocus::Share;
  if (focusing) {
    ImGui::SetKeyboardFocusHere();
    toolkit::tk().request_repaint(std::chrono::milliseconds(0));
  }
  ImGui::InputTextWithHint("##cloud-share-password", tr("cloud.optional").c_str(), &tab.share_password,
                           ImGuiInputTextFlags_Password);
  if (focusing && (ImGui::IsItemActive() || ImGui::IsMouseClicked(ImGuiMouseButton_Left))) {
    tab.focus_request = CloudFocus::None;
  }
  toolkit::label(tr("cloud.share_expiry"), toolkit::kBodySize);
  ImGui::SetNextItemWidth(220);
  (void)expiry_combo("##cloud-share-expiry", tab.share_expiry, false);
  toolkit::label(tr("cloud.share_max_dl"), toolkit::kBodySize);
  ImGui::SetNextItemWidth(100);
  if (ImGui::InputTextWithHint("##cloud-share-max", tr("cloud.unlimited").c_str(), &tab.share_max_downloads)) {
    auto parsed = parse_share_limit(tab.share_max_downloads);
    tab.share_form_error = parsed ? std::nullopt : std::optional<std::string>(parsed.error());
  }
  error_line(tab.share_form_error);
  const bool can = !tab.share_form_error && parse_share_limit(tab.share_max_downloads) && !tab.share_creating;
  ImGui::BeginDisabled(!can);
  if (toolkit::button(tr("cloud.share_create"))) action = CloudAction::of(Kind::CreateShare);
  ImGui::EndDisabled();
  if (tab.share_creating) {
    ImGui::SameLine();
    toolkit::spinner(7);
  }
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CloseShareDialog);
}

void share_edit_view(CloudTab& tab, CloudAction& action) {
  toolkit::label(tab.edit_share->path, toolkit::kBodySize);
  toolkit::label(tr("cloud.edit_limit_help"), toolkit::kBodySize, false);
  toolkit::label(tr("cloud.share_expiry"), toolkit::kBodySize);
  ImGui::SetNextItemWidth(220);
  (void)expiry_combo("##cloud-edit-expiry", tab.edit_expiry, true);
  if (tab.focus_request == CloudFocus::EditShare) {
    ImGui::SetKeyboardFocusHere(-1);
    tab.focus_request = CloudFocus::None;
  }
  toolkit::label(tr("cloud.share_max_dl"), toolkit::kBodySize);
  ImGui::SetNextItemWidth(100);
  if (ImGui::InputTextWithHint("##cloud-edit-max", tr("cloud.keep_current").c_str(), &tab.edit_max_downloads)) {
    auto parsed = parse_edit_limit(tab.edit_max_downloads);
    tab.edit_form_error = parsed ? std::nullopt : std::optional<std::string>(parsed.error());
  }
  toolkit::label(tr("cloud.share_password"), toolkit::kBodySize);
  ImGui::BeginDisabled(tab.edit_remove_password);
  ImGui::SetNextItemWidth(220);
  ImGui::InputTextWithHint("##cloud-edit-password", tr("cloud.keep_current").c_str(), &tab.edit_password,
                           ImGuiInputTextFlags_Password);
  ImGui::EndDisabled();
  if (tab.edit_share->has_password) ImGui::Checkbox(tr("cloud.remove_password").c_str(), &tab.edit_remove_password);
  error_line(tab.edit_form_error);
  const bool can = !tab.edit_form_error && parse_edit_limit(tab.edit_max_downloads) && !tab.share_updating;
  ImGui::BeginDisabled(!can);
  if (toolkit::button(tr("common.save"))) action = CloudAction::of(Kind::SaveShareEdit);
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CloseEditShare);
}

}  // namespace nilvo::gui::views
