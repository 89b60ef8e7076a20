/*
 * Draws the shared pieces of the cloud views in ImGui's immediate mode, so each call both lays out
 * and paints for the current frame. The table pieces build on each other: table_header goes
 * through table_cells, which places one cell per column, and cell_text shortens what a cell shows.
 * Cells and rows put the cursor back at their start and then reserve their full size, so the
 * layout below does not depend on what was drawn inside. Pushed fonts, ids, clips and wrap
 * positions are popped in the same function, and a callback must leave those stacks as it found
 * them.
 */
#include "gui/views/cloud/cloud_view_parts.hpp"

#include "gui/toolkit/context.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"

#include <algorithm>

namespace nilvo::gui::views {

namespace {
constexpr float kCardMargin = 6;
}

FrameRect card_frame(const char* id, const std::function<void()>& body, float min_height, const toolkit::Rgba* fill) {
  FrameStyle style = card_style(kCardMargin, 8);
  if (fill != nullptr) style.fill = *fill;
  // The id scope keeps equal widget labels in different cards apart.
  ImGui::PushID(id);
  const FrameRect rect = framed(style, [&] {
    const float top = ImGui::GetCursorPosY();
    // Text wraps at the card's inner edge (framed() sets the inner width as the item width).
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::CalcItemWidth());
    body();
    ImGui::PopTextWrapPos();
    // min_height includes the margin above and below. With 100 the content gets 88; if 50 are used
    // and the item spacing is 4, the filler is 34 high, as ImGui adds the spacing after it.
    const float inner = min_height - 2 * kCardMargin;
    const float used = ImGui::GetCursorPosY() - top;
    if (used < inner) ImGui::Dummy(ImVec2(0, inner - used - ImGui::GetStyle().ItemSpacing.y));
  });
  ImGui::PopID();
  toolkit::trace_rect("frame", id, rect.min, rect.max);
  return rect;
}

toolkit::Rgba error_banner_fill() {
  toolkit::Rgba fill = toolkit::tk().palette.error;
  fill.a = 20;  // 0.08 of 255: the colour at 8 % over what is under it
  return fill;
}

void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // An item wider than the region stays at the left edge instead of moving out of it.
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

void centred_label(std::string_view text, float size, bool strong) {
  // The width has to be measured in the font the label is drawn with, or the text would sit off
  // centre.
  ImGui::PushFont(toolkit::tk().fonts.at(size));
  const float width = toolkit::text_width(text);
  ImGui::PopFont();
  centre_next(width);
  toolkit::label(text, size, strong);
}

void centred_spinner(float size) {
  centre_next(size);
  toolkit::spinner(size / 2);
}

bool tab_label(toolkit::Rgba accent, bool selected, std::string_view text) {
  toolkit::label(text, toolkit::kBodySize, selected);
  // This and the queries below refer to the last item, so no other item may be submitted between
  // the label and the return.
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (selected) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y + 4), ImVec2(b.x, b.y + 4), accent.u32(), 2.5f);
  }
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

void table_cells(const std::vector<TableColumn>& columns, float height, const std::function<void(std::size_t)>& cell) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Centres content one frame high: a 24-high cell with 20-high frames starts 2 lower. Taller
  // frames start at the top.
  const float lift = std::max(0.0f, (height - ImGui::GetFrameHeight()) / 2);
  float x = start.x, total = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const float w = columns[i].width;
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + lift));
    // Intersected with the clip already in force, so a cell cannot paint outside the surrounding
    // scroll area.
    ImGui::PushClipRect(ImVec2(x, start.y), ImVec2(x + w, start.y + height), true);
    ImGui::PushTextWrapPos(-1.0f);  // a cell clips its text, never wraps it
    // Inside the group, a second line in a cell starts at the cell's own left edge.
    ImGui::BeginGroup();
    // The column index keeps equal labels in two cells of a row from sharing an id.
    ImGui::PushID(static_cast<int>(i));
    cell(i);
    ImGui::PopID();
    ImGui::EndGroup();
    ImGui::PopTextWrapPos();
    ImGui::PopClipRect();
    x += w;
    total += w;
  }
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(total, height));
}

void cell_text(const std::string& text, float width) {
  constexpr float kGap = 8;  // between a cut text and the next column
  ImGui::PushFont(toolkit::tk().fonts.at(toolkit::kBodySize));
  const std::string shown = toolkit::elided(text, std::max(0.0f, width - kGap));
  ImGui::PopFont();
  toolkit::label(shown, toolkit::kBodySize);
  // The text goes through "%s" because a file name may contain percent signs.
  if (shown != text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

// Widths 300, 100 and 80 with the last one fixed and 340 available: the excess is 140 and the
// spare width 240 + 40, so share is 0.5 and the result is 180, 80 and 80.
std::vector<TableColumn> fit_text_columns(std::vector<TableColumn> columns, float available, std::size_t fixed) {
  static constexpr float kNarrowest = 60;
  float total = 0, spare = 0;
  // The comparison keeps the unsigned subtraction from wrapping when fixed exceeds the number of
  // columns.
  const std::size_t texts = columns.size() > fixed ? columns.size() - fixed : 0;
  const auto floor_of = [](const TableColumn& c) { return std::max(kNarrowest, c.min_width); };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    total += columns[i].width;
    if (i < texts) spare += std::max(0.0f, columns[i].width - floor_of(columns[i]));
  }
  if (total <= available || spare <= 0) return columns;
  // Capped at 1, so columns stop at their floor even if the table then remains wider than
  // available. The return above rules out a division by zero.
  const float share = std::min(1.0f, (total - available) / spare);
  for (std::size_t i = 0; i < texts; ++i) {
    // A column already below its floor gives up nothing and is not widened.
    columns[i].width -= std::max(0.0f, columns[i].width - floor_of(columns[i])) * share;
  }
  return columns;
}

void table_header(const std::vector<TableColumn>& columns) {
  table_cells(columns, 24, [&](std::size_t i) {
    if (columns[i].title.empty()) return;
    ImGui::AlignTextToFramePadding();
    cell_text(columns[i].title, columns[i].width);  // a long title ends in … as its cells do
  });
  ImGui::Separator();
}

void table_row(float height, float margin_x, float margin_y, bool shaded, const std::function<void()>& body) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Taken before the cursor moves in by the margin, so the shading and the reserved row span the
  // full width.
  const float width = ImGui::GetContentRegionAvail().x;
  if (shaded) {
    // Painted before the body, since later drawing in the same list lies on top.
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + width, start.y + height),
                                              toolkit::tk().palette.faint_bg.u32());
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin_x, start.y + margin_y));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, height));
}

bool menu_item(const std::string& text) {
  const bool clicked = ImGui::MenuItem(text.c_str());
  // Must directly follow the entry, as the trace records the last item submitted.
  toolkit::trace_last_item("menu", text);
  return clicked;
}

}  // namespace nilvo::gui::views
