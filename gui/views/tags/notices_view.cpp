#include "gui/views/tags/notices_view.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/send_notices.hpp"
#include "gui/toolkit/context.hpp"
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

namespace {

// Dismiss, at the end of the header row: true when it was clicked.
bool notices_dismiss_button() {
  const std::string dismiss = tr("common.dismiss");
  toolkit::align_right(toolkit::text_width(dismiss, true));
  return toolkit::button(dismiss);
}

// The header row, as high as its Dismiss button, its words on the button's line: the warning
// mark, the title, then Dismiss on the right. True when Dismiss was clicked.
bool notices_header_row(const GuiApp& app) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(ImVec4(220 / 255.0f, 160 / 255.0f, 40 / 255.0f, 1), "%s", "⚠");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  toolkit::label(notices_title(app), 14);
  ImGui::SameLine();
  return notices_dismiss_button();
}

// The frame's content: the header row, then one weak line per notice. True when Dismiss was
// clicked.
bool notices_frame_body(const GuiApp& app, const std::vector<std::string>& lines) {
  const bool dismissed = notices_header_row(app);
  // Notices carry outside text (error replies, file names): drawn as text, never as a format;
  // a long one wraps inside the frame.
  ImGui::PushTextWrapPos(0.0f);
  for (const auto& l : lines) toolkit::label(l, 14, false);
  ImGui::PopTextWrapPos();
  return dismissed;
}

}  // namespace

void notices_frame(GuiApp& app) {
  const auto lines = notices_lines(app);
  if (!lines) return;
  const auto& palette = app.toolkit.palette;
  constexpr float kMargin = 6;
  // The theme's child windows have no border, and ImGui then leaves out their padding too: the
  // frame's own stroke and inner margin are asked for here.
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, palette.noninteractive.bg_stroke.width);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kMargin, kMargin));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, palette.faint_bg.vec4());
  ImGui::PushStyleColor(ImGuiCol_Border, palette.noninteractive.bg_stroke.color.vec4());
  // As high as its lines wrapped inside the margins (at most 200 points, then it scrolls).
  const float width = ImGui::GetContentRegionAvail().x;
  const float wrap = std::max(width - 2 * kMargin, 1.0f);
  float body = ImGui::GetFrameHeightWithSpacing();
  ImGui::PushFont(app.toolkit.fonts.at(14));
  for (const auto& l : *lines) body += ImGui::CalcTextSize(l.c_str(), nullptr, false, wrap).y + ImGui::GetStyle().ItemSpacing.y;
  ImGui::PopFont();
  const float height = std::min(2 * kMargin + body, 200.0f);
  // The frame's shadow: one point down, 5 of blur, black at alpha 14.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 end(at.x + width, at.y + height);
  toolkit::Shadow shadow;
  shadow.offset = ImVec2(0, 1);
  shadow.blur = 5;
  shadow.color = toolkit::Rgba{0, 0, 0, 14};
  toolkit::draw_shadow(*ImGui::GetWindowDrawList(), at, end, 8, shadow);
  ImGui::BeginChild("##notices", ImVec2(0, height), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  const bool dismissed = notices_frame_body(app, *lines);
  ImGui::EndChild();
  toolkit::trace_rect("frame", "notices", at, end);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  ImGui::Dummy(ImVec2(0, 4));
  if (dismissed) app.clear_notices();
}

}  // namespace nilvo::gui::views
