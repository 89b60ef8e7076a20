#pragma once
// The speed-test page's inner cards (the controls card, the live gauge, the failure text and the
// results card): a frame of the given width centred in the space available, at least
// `min_height` tall, with the window fill, the outline of non-interactive widgets, corner
// radius 8, inner margin 12 and a soft shadow, painted behind its items.

#include "gui/toolkit/context.hpp"
#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/shadow.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace nilvo::gui::views {

template <class Body>
void centred_card(float width, float min_height, Body&& body) {
  const auto& palette = toolkit::tk().palette;
  const float avail = ImGui::GetContentRegionAvail().x;
  width = std::min(width, avail);
  const float left = ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorPosX(left);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, 12 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::SetCursorPosX(left + 12);
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 24);
  std::forward<Body>(body)();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float bottom = std::max(ImGui::GetItemRectMax().y + 12, min.y + min_height);
  ImGui::SetCursorScreenPos(ImVec2(min.x, ImGui::GetItemRectMax().y));
  ImGui::Dummy(ImVec2(width, bottom - ImGui::GetItemRectMax().y));
  ImGui::EndGroup();
  const ImVec2 max(min.x + width, bottom);
  dl->ChannelsSetCurrent(0);
  toolkit::draw_shadow_under(*dl, min, max, 8, toolkit::Shadow{ImVec2(0, 1), 5, 0, toolkit::Rgba{0, 0, 0, 14}});
  dl->AddRectFilled(min, max, palette.window_fill.u32(), 8);
  const auto& stroke = palette.noninteractive.bg_stroke;
  if (stroke.width > 0) dl->AddRect(min, max, stroke.color.u32(), 8, 0, stroke.width);
  dl->ChannelsMerge();
}

}  // namespace nilvo::gui::views
