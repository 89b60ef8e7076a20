// The cloud browser: sign-in and connecting notices, the plan and usage lines, the Files and
// Shared links switch, banners, breadcrumbs, toolbar, new-folder row, the file table with its
// row menus and rename row, the transfer list and the transport line. Views only set the
// frame's action.

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_views.hpp"
#include "runtime/clock.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;

namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

std::int64_t clamp_size(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// Wrapped at the page's edge: an error naming a long path stays readable.
void error_text(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  ImGui::PushTextWrapPos(0.0f);
  toolkit::label(text, toolkit::kBodySize);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void banners(CloudTab& tab, CloudAction& action) {
  if (tab.error) {
    error_text(*tab.error);
    if (toolkit::button(tr("common.dismiss"))) action = CloudAction::of(Kind::DismissError);
  } else if (tab.notice) {
    toolkit::label(*tab.notice, toolkit::kBodySize, false);
  }
}

void status_lines(const CloudTab& tab) {
  if (!tab.status) return;
  const CloudStatusLines lines = cloud_status_lines(*tab.status);
  toolkit::label(lines.plan + "  \xC2\xB7  " + lines.storage, toolkit::kBodySize, false);
  toolkit::label(lines.traffic, toolkit::kBodySize, false);
}

void mode_tabs(CloudTab& tab, CloudAction& action) {
  if (toolkit::button(tr("cloud.files"))) action = CloudAction::of(Kind::ShowFiles);
  ImGui::SameLine();
  const std::string shared = fill_placeholders(tr("cloud.shared_links_count"), {{"{n}", std::to_string(tab.shares.size())}});
  if (toolkit::button(shared)) action = CloudAction::of(Kind::ShowShares);
}

void breadcrumb_bar(CloudTab& tab, CloudAction& action, bool busy) {
  ImGui::BeginDisabled(busy);
  const auto crumbs = cloud_breadcrumbs(tab.cloud_path);
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    if (i > 0) {
      ImGui::SameLine();
      toolkit::label("/", toolkit::kBodySize, false);
      ImGui::SameLine();
    }
    ImGui::PushID(static_cast<int>(i));
    if (toolkit::button(crumbs[i].second)) action = CloudAction::of(Kind::OpenPath, 0, crumbs[i].first);
    ImGui::PopID();
  }
  ImGui::EndDisabled();
}

void cloud_toolbar(CloudTab& tab, CloudAction& action, bool busy) {
  ImGui::BeginDisabled(busy);
  if (toolkit::button(tr_or("s3.upload_file", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"))) action = CloudAction::of(Kind::UploadFiles);
  ImGui::SameLine();
  if (toolkit::button(tr("s3.upload_folder"))) action = CloudAction::of(Kind::UploadFolder);
  ImGui::SameLine();
  if (toolkit::button(tr("s3.new_folder"))) action = CloudAction::of(Kind::OpenNewFolder);
  ImGui::SameLine();
  if (toolkit::button(tr_or("common.refresh", "Refresh"))) action = CloudAction::of(Kind::Refresh);
  ImGui::SameLine();
  toolkit::label(tr("cloud.quic_toggle"), toolkit::kBodySize);
  ImGui::SameLine();
  bool quic = tab.quic_uploads;
  if (toolkit::toggle_switch("##cloud-quic", &quic).changed) action = CloudAction::of(Kind::ToggleQuic);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("cloud.quic_tip").c_str());
  ImGui::SameLine();
  if (toolkit::button(tr("cloud.speedtest"))) action = CloudAction::of(Kind::StartSpeedtest);
  ImGui::EndDisabled();
}

void new_folder_row(CloudTab& tab, CloudAction& action) {
  toolkit::label(tr_or("s3.new_folder_label", "New folder:"), toolkit::kBodySize);
  ImGui::SameLine();
  // Typing goes to the name once the row opens (focus taken on its first frame only, so that a
  // click on Create or Cancel is not taken back by the field).
  ImGui::SetNextItemWidth(260);
  if (tab.focus_request == CloudFocus::NewFolder) {
    ImGui::SetKeyboardFocusHere();
    tab.focus_request = CloudFocus::None;
  }
  if (ImGui::InputText("##cloud-new-folder", &tab.new_folder_name, ImGuiInputTextFlags_EnterReturnsTrue)) {
    action = CloudAction::of(Kind::CommitNewFolder);
  }
  ImGui::SameLine();
  if (toolkit::button(tr("common.create"))) action = CloudAction::of(Kind::CommitNewFolder);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CancelNewFolder);
}

// A menu entry, traced so that the real-window tests can click it.
bool menu_item(const std::string& text) {
  const bool clicked = ImGui::MenuItem(text.c_str());
  toolkit::trace_last_item("menu", text);
  return clicked;
}

void row_actions_menu(CloudTab& tab, CloudAction& action, std::size_t i) {
  const CloudRow& row = tab.entries[i];
  if (row.entry.is_dir) {
    if (menu_item(tr("s3.download_folder"))) action = CloudAction::of(Kind::DownloadFolder, i);
  } else if (menu_item(tr("s3.download"))) {
    action = CloudAction::of(Kind::DownloadFile, i);
  }
  if (menu_item(tr("cloud.share"))) action = CloudAction::of(Kind::OpenShare, i);
  if (!row.entry.is_dir && menu_item(tr("s3.rename"))) action = CloudAction::of(Kind::StartRename, i);
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  if (menu_item(tr("common.delete"))) action = CloudAction::of(Kind::AskDelete, i);
  ImGui::PopStyleColor();
}

void rename_row(CloudTab& tab, CloudAction& action, const CloudRow& row) {
  toolkit::label(fill_placeholders(tr("s3.rename_to"), {{"{name}", row.entry.name}}), toolkit::kBodySize);
  ImGui::SameLine();
  // Typing replaces the name from the row's first frame: the field asks for the keyboard where it
  // is drawn, and again each frame with an immediate repaint until it holds it (this toolkit drops
  // the keys of the frame a field becomes active in), or a click went somewhere first. The whole
  // name is selected as the field becomes active. Traced while active for the window tests.
  const bool focusing = tab.focus_request == CloudFocus::Rename;
  if (focusing) {
    ImGui::SetKeyboardFocusHere();
    toolkit::tk().request_repaint(std::chrono::milliseconds(0));
  }
  if (ImGui::InputText("##cloud-rename", &tab.rename_text,
                       ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll)) {
    action = CloudAction::of(Kind::CommitRename);
  }
  if (ImGui::IsItemActive()) toolkit::trace_last_item("field-active", "cloud-rename");
  if (focusing && (ImGui::IsItemActive() || ImGui::IsMouseClicked(ImGuiMouseButton_Left))) {
    tab.focus_request = CloudFocus::None;
  }
  ImGui::SameLine();
  if (toolkit::button(tr("common.save"))) action = CloudAction::of(Kind::CommitRename);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CancelRename);
}

void cloud_file_table(CloudTab& tab, CloudAction& action, bool busy) {
  const float name_width = std::max(180.0f, ImGui::GetContentRegionAvail().x - 390);
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit;
  const float height = std::max(160.0f, ImGui::GetContentRegionAvail().y - 120);
  if (!ImGui::BeginTable("##cloud-files", 4, kFlags, ImVec2(0, height))) return;
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn(tr("cloud.column_name").c_str(), ImGuiTableColumnFlags_WidthFixed, name_width);
  ImGui::TableSetupColumn(tr("cloud.column_size").c_str(), ImGuiTableColumnFlags_WidthFixed, 90);
  ImGui::TableSetupColumn(tr("cloud.column_modified").c_str(), ImGuiTableColumnFlags_WidthFixed, 150);
  ImGui::TableSetupColumn(tr("cloud.column_actions").c_str(), ImGuiTableColumnFlags_WidthFixed, 100);
  ImGui::TableHeadersRow();
  for (std::size_t i = 0; i < tab.entries.size(); ++i) {
    const CloudRow& row = tab.entries[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::TableNextRow(ImGuiTableRowFlags_None, 28);
    ImGui::TableNextColumn();
    if (row.entry.is_dir) {
      ImGui::BeginDisabled(busy);
      if (toolkit::button("\xE2\x96\xA4 " + row.entry.name)) {
        action = CloudAction::of(Kind::OpenFolder, 0, row.entry.name);
      }
      ImGui::EndDisabled();
    } else {
      ImGui::AlignTextToFramePadding();  // the row's texts level with its buttons
      toolkit::label("\xE2\x96\xA1 " + row.entry.name, toolkit::kBodySize);
    }
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    toolkit::label(row.entry.is_dir ? std::string(kDash) : format_size(clamp_size(row.entry.size)), toolkit::kBodySize, false);
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    toolkit::label(row.entry.modified ? unix_to_civil(*row.entry.modified) : std::string(kDash), toolkit::kBodySize, false);
    ImGui::TableNextColumn();
    ImGui::BeginDisabled(busy || op_running_on(tab, row.path));
    if (toolkit::button("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2")) ImGui::OpenPopup("##row-menu");
    ImGui::EndDisabled();
    if (ImGui::BeginPopup("##row-menu")) {
      row_actions_menu(tab, action, i);
      ImGui::EndPopup();
    }
    if (tab.rename_row == i) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      rename_row(tab, action, row);
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void transfers_card(CloudTab& tab, CloudAction& action, runtime::SteadyTime now) {
  if (tab.jobs.empty()) return;
  ImGui::Separator();
  if (auto id = cloud_jobs_list(cloud_job_rows(tab, now))) action = CloudAction::of(Kind::CancelJob, *id);
}

void files_view(CloudTab& tab, CloudAction& action, runtime::SteadyTime now) {
  const bool busy = browser_busy(tab);
  cloud_toolbar(tab, action, busy);
  breadcrumb_bar(tab, action, busy);
  if (tab.new_folder_open) new_folder_row(tab, action);
  if (tab.listing_loading) {
    toolkit::spinner(7);
    ImGui::SameLine();
    toolkit::label(tr("cloud.connecting"), toolkit::kBodySize, false);
  }
  if (tab.entries.empty() && !tab.listing_loading) {
    toolkit::label(tr("cloud.empty_title"), toolkit::kBodySize);
    toolkit::label(tr("cloud.empty_body"), toolkit::kBodySize, false);
  } else if (!tab.entries.empty()) {
    cloud_file_table(tab, action, busy);
  }
  transfers_card(tab, action, now);
}

}  // namespace

std::optional<std::uint64_t> cloud_jobs_list(const std::vector<CloudJobRow>& rows) {
  std::optional<std::uint64_t> cancel;
  for (const auto& row : rows) {
    ImGui::PushID(static_cast<int>(row.id));
    ImGui::AlignTextToFramePadding();  // level with the bar and the button
    toolkit::label(row.text, toolkit::kBodySize);
    ImGui::SameLine();
    const float fraction = row.total > 0 ? std::min(1.0f, static_cast<float>(row.done) / static_cast<float>(row.total)) : 0.0f;
    const std::string text = row.total > 0 ? format_size(clamp_size(row.done)) + " / " + format_size(clamp_size(row.total))
                                           : format_size(clamp_size(row.done));
    ImGui::ProgressBar(fraction, ImVec2(220, 0), text.c_str());
    ImGui::SameLine();
    toolkit::label(format_rate(row.rate), toolkit::kBodySize, false);
    ImGui::SameLine();
    if (toolkit::button(tr("common.cancel"))) cancel = row.id;
    ImGui::PopID();
  }
  return cancel;
}

void cloud_browser_view(CloudTab& tab, CloudAction& action, bool dialog_open, bool signed_in, runtime::SteadyTime now) {
  (void)dialog_open;
  toolkit::label(tr("cloud.subtitle"), toolkit::kBodySize, false);
  if (!signed_in) {
    toolkit::label(tr("cloud.signin_needed"), toolkit::kBodySize);
    if (toolkit::button(tr("cloud.signin_button"))) action = CloudAction::of(Kind::SignIn);
    return;
  }
  if (!tab.status_loaded) {
    toolkit::spinner(7);
    ImGui::SameLine();
    toolkit::label(tr("cloud.connecting"), toolkit::kBodySize, false);
    if (tab.error) {
      error_text(*tab.error);
      if (toolkit::button(tr_or("common.retry", "Retry"))) action = CloudAction::of(Kind::Retry);
    }
    return;
  }
  status_lines(tab);
  mode_tabs(tab, action);
  banners(tab, action);
  ImGui::Separator();
  if (tab.speedtest_open) speedtest_panel(tab, action, std::chrono::duration_cast<std::chrono::seconds>(
                                                               runtime::wall_now().time_since_epoch())
                                                               .count());
  if (tab.show_shares) {
    shares_table(tab, action);
  } else {
    files_view(tab, action, now);
  }
}

}  // namespace nilvo::gui::views
