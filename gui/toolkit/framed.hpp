#pragma once
// A frame around a group of items, as the cards of the window draw it: an inner margin, a
// rounded fill with its outline and a shadow under it, painted behind the items once their
// height is known (the draw list's two channels). The frame spans the width available.

#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/shadow.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace nilvo::gui {

struct FrameStyle {
  float margin = 12;
  float rounding = 8;
  toolkit::Rgba fill;
  toolkit::Stroke stroke;
  toolkit::Shadow shadow;
};

struct FrameRect {
  ImVec2 min, max;
};

template <class Body>
FrameRect framed(const FrameStyle& style, Body&& body) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, std::max(0.0f, style.margin - spacing)));
  ImGui::Indent(style.margin);
  ImGui::PushItemWidth(width - 2 * style.margin);
  std::forward<Body>(body)();
  ImGui::PopItemWidth();
  ImGui::Unindent(style.margin);
  ImGui::Dummy(ImVec2(width, std::max(0.0f, style.margin - spacing)));
  ImGui::EndGroup();
  const FrameRect rect{min, ImVec2(min.x + width, ImGui::GetItemRectMax().y)};
  dl->ChannelsSetCurrent(0);
  if (style.fill.a == 255) {
    toolkit::draw_shadow_under(*dl, rect.min, rect.max, style.rounding, style.shadow);
  } else {
    toolkit::draw_shadow(*dl, rect.min, rect.max, style.rounding, style.shadow);
  }
  dl->AddRectFilled(rect.min, rect.max, style.fill.u32(), style.rounding);
  if (style.stroke.width > 0) {
    dl->AddRect(rect.min, rect.max, style.stroke.color.u32(), style.rounding, 0, style.stroke.width);
  }
  dl->ChannelsMerge();
  return rect;
}

}  // namespace nilvo::gui
