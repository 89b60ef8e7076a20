/*
 * Turns the frame's dropped items into additions to the send list, and shades the whole viewport
 * under a centred text while items hover. Both steps return early unless the Send tab is selected.
 */
#include "gui/app/drops.hpp"

#include "gui/app/record.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/send_list.hpp"
#include "gui/toolkit/context.hpp"

namespace nilvo::gui {

std::vector<std::string> dropped_paths(const std::vector<DroppedItem>& items) {
  std::vector<std::string> paths;
  paths.reserve(4);
  for (const auto& item : items) {
    if (item.path) paths.push_back(*item.path);
  }
  return paths;
}

bool drop_hint_shown(const GuiApp& app, const FrameInput& input) {
  return app.selected_tab == Page::Send && input.hovering_files;
}

void dropped_files_step(GuiApp& app, Frame& frame) {
  if (app.selected_tab != Page::Send) return;
  std::vector<std::string> paths = dropped_paths(frame.input.dropped);
  if (paths.empty()) return;
  add_to_send_list(app, std::move(paths));
  // The Send tab can be selected while the start page is up; this brings the send page forward
  // after the paths have joined the list.
  if (app.overlay_start) show_send_page(app);
}

void drop_hint_step(GuiApp& app, Frame& frame) {
  if (!drop_hint_shown(app, frame.input)) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 max(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  dl->AddRectFilled(vp->Pos, max, IM_COL32(0, 0, 0, 160), 0);
  const std::string text = tr("host.drop_hint");
  // The text is centred by its measured size: in an 800 x 600 viewport at the origin, a 200 x 22
  // text starts at (300, 289). Without this font only the shade is drawn.
  if (ImFont* font = app.toolkit.fonts.at(22)) {
    const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.c_str());
    const ImVec2 c(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f);
    dl->AddText(font, font->FontSize, ImVec2(c.x - size.x * 0.5f, c.y - size.y * 0.5f), IM_COL32(255, 255, 255, 255),
                text.c_str());
  }
  toolkit::trace_rect("hint", text, vp->Pos, max);
}

}  // namespace nilvo::gui
