// The cloud file table: a header of four fixed-width cells (Name, Size, Modified, Actions), then a
// scrolling body of one row per listing entry in the order received, every other row shaded from
// the first; a folder's name opens it, each row's "•••" menu downloads, shares, renames (files)
// and deletes; the rename row opens under its row. Controls are off while the browser is busy.

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_view_parts.hpp"
#include "gui/views/cloud/cloud_views.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;

namespace {

constexpr float kRowHeight = 28;
constexpr float kMarginX = 4, kMarginY = 3;

std::vector<TableColumn> file_columns(float name_width) {
  return {{tr_or("cloud.column_name", "Name"), name_width},
          {tr_or("cloud.column_size", "Size"), 90},
          {tr_or("cloud.column_modified", "Modified"), 150},
          {tr_or("cloud.column_actions", "Actions"), 100}};
}

void row_actions_menu(CloudAction& action, const CloudRow& row, std::size_t i) {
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
  ImGui::AlignTextToFramePadding();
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
  if (toolkit::text_field("##cloud-rename", tab.rename_text,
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

// `text` as it fits on a folder's button in the name column (ending in "…" when it is longer).
std::string name_in_column(const std::string& text, float column) {
  constexpr float kGap = 8;
  ImGui::PushFont(toolkit::tk().fonts.at(toolkit::kBodySize));
  const std::string shown = toolkit::elided(text, std::max(0.0f, column - 2 * ImGui::GetStyle().FramePadding.x - kGap));
  ImGui::PopFont();
  return shown;
}

void entry_cells(CloudTab& tab, CloudAction& action, const std::vector<TableColumn>& columns, std::size_t i, bool busy) {
  const CloudRow& row = tab.entries[i];
  table_cells(columns, kRowHeight, [&](std::size_t column) {
    switch (column) {
      case 0:
        if (row.entry.is_dir) {
          ImGui::BeginDisabled(busy);
          ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
          ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
          const std::string whole = toolkit::bmp_text("\xF0\x9F\x93\x81 ") + row.entry.name;
          const std::string text = name_in_column(whole, columns[0].width);
          if (ImGui::Button((text + "##" + row.entry.name).c_str(), ImVec2(0, std::max(kRowHeight, ImGui::GetFrameHeight())))) {
            action = CloudAction::of(Kind::OpenFolder, 0, row.entry.name);
          }
          ImGui::PopStyleVar();
          ImGui::PopStyleColor();
          toolkit::trace_last_item("button", text);
          if (text != whole && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", row.entry.name.c_str());
          ImGui::EndDisabled();
        } else {
          ImGui::AlignTextToFramePadding();
          cell_text(toolkit::bmp_text("\xF0\x9F\x93\x84 ") + row.entry.name, columns[0].width);
        }
        return;
      case 1:
        ImGui::AlignTextToFramePadding();
        toolkit::label(row.entry.is_dir ? std::string(kDash) : format_size(clamp_size(row.entry.size)),
                       toolkit::kBodySize);
        return;
      case 2:
        ImGui::AlignTextToFramePadding();
        toolkit::label(row.entry.modified ? unix_to_civil(*row.entry.modified) : std::string(kDash), toolkit::kBodySize);
        return;
      default:
        ImGui::BeginDisabled(busy || op_running_on(tab, row.path));
        if (toolkit::button("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2")) ImGui::OpenPopup("##row-menu");
        ImGui::EndDisabled();
        if (ImGui::BeginPopup("##row-menu")) {
          row_actions_menu(action, row, i);
          ImGui::EndPopup();
        }
        return;
    }
  });
}

}  // namespace

void cloud_file_table(CloudTab& tab, CloudAction& action, float name_width, bool busy) {
  const auto columns = file_columns(name_width);
  table_header(columns);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float row = kRowHeight + 2 * kMarginY;
  const float rename = ImGui::GetFrameHeight() + spacing;
  float content = 0;
  for (std::size_t i = 0; i < tab.entries.size(); ++i) content += row + spacing + (tab.rename_row == i ? rename : 0);
  const float most = std::max(160.0f, ImGui::GetContentRegionAvail().y - 8);
  // The card's inner width (framed() sets it as the item width).
  ImGui::BeginChild("##cloud-file-rows", ImVec2(ImGui::CalcItemWidth(), std::min(content, most)), false,
                    ImGuiWindowFlags_NoBackground);
  for (std::size_t i = 0; i < tab.entries.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const bool renaming = tab.rename_row == i;
    table_row(row + (renaming ? rename : 0), kMarginX, kMarginY, i % 2 == 0, [&] {
      entry_cells(tab, action, columns, i, busy);
      if (renaming) rename_row(tab, action, tab.entries[i]);
    });
    ImGui::PopID();
  }
  ImGui::EndChild();
}

}  // namespace nilvo::gui::views
