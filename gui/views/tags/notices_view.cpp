#include "gui/views/tags/notices_view.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/send_notices.hpp"
#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace nilvo::gui::views {

std::optional<std::vector<std::string>> notices_lines(const GuiApp& app) {
  if (app.notice_list.empty()) return std::nullopt;
  const NoticeGroups groups = notice_groups(app);
  std::vector<std::string> lines;
  lines.reserve(app.notice_list.size() + 1);
  for (const auto& n : groups.others) lines.push_back("• " + n);
  if (!groups.others.empty() && !groups.items.empty()) lines.push_back(tr("notices.header"));
  for (const auto& n : groups.items) lines.push_back("• " + n);
  return lines;
}

std::string notices_title(const GuiApp& app) {
  return tr(notice_groups(app).others.empty() ? "notices.header" : "notices.general");
}

void notices_frame(GuiApp& app) {
  const auto lines = notices_lines(app);
  if (!lines) return;
  const auto& palette = app.toolkit.palette;
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, palette.faint_bg.vec4());
  ImGui::PushStyleColor(ImGuiCol_Border, palette.noninteractive.bg_stroke.color.vec4());
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float height = std::min(12 + ImGui::GetFrameHeightWithSpacing() + line * static_cast<float>(lines->size()), 200.0f);
  // The frame's shadow: one point down, 5 of blur, black at alpha 14.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  toolkit::Shadow shadow;
  shadow.offset = ImVec2(0, 1);
  shadow.blur = 5;
  shadow.color = toolkit::Rgba{0, 0, 0, 14};
  toolkit::draw_shadow(*ImGui::GetWindowDrawList(), at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + height), 8,
                       shadow);
  ImGui::BeginChild("##notices", ImVec2(0, height), true);
  ImGui::TextColored(ImVec4(220 / 255.0f, 160 / 255.0f, 40 / 255.0f, 1), "%s", "⚠");
  ImGui::SameLine();
  toolkit::label(notices_title(app), 14);
  ImGui::SameLine();
  const std::string dismiss = tr("common.dismiss");
  toolkit::align_right(toolkit::text_width(dismiss, true));
  const bool dismissed = toolkit::button(dismiss);
  // Notices carry outside text (error replies, file names): drawn as text, never as a format.
  for (const auto& l : *lines) toolkit::label(l, 14, false);
  ImGui::EndChild();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
  ImGui::Dummy(ImVec2(0, 4));
  if (dismissed) {
    app.notice_list.clear();
    app.item_notices.clear();
  }
}

}  // namespace nilvo::gui::views
