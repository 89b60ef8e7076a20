/*
 * Keeps the state that widgets share during a frame, reached through the current ImGui context's
 * io.UserData. begin_frame clears it and hands Tab to the ring, the trace functions add tab stops
 * and rectangles as controls are drawn, and end_frame chooses the pointer from what is hovered by
 * then.
 */
#include "gui/toolkit/context.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace nilvo::gui::toolkit {

void ToolkitContext::begin_frame(KeyLog log) {
  // Copied before `log` is moved from, so that withhold_keys can clear `keys` and leave this one
  // whole.
  frame_keys = log;
  keys = std::move(log);
  modal_drawn = false;
  trace.clear();
  repaint.reset();
  if (ImGui::GetCurrentContext() == nullptr) return;
  // The frame's first Tab (Shift+Tab backwards) without Control, Alt or Super.
  bool tab = false, shift = false;
  for (const auto& e : keys.events()) {
    if (e.key != Key::Tab || e.action == KeyAction::Release || (e.mods & (ModControl | ModAlt | ModSuper)) != 0) continue;
    tab = true;
    shift = (e.mods & ModShift) != 0;
    break;
  }
  tab_ring_begin_frame(tab_ring, tab, shift);
}

void ToolkitContext::end_frame() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || g->HoveredId == 0 || g->HoveredIdDisabled) return;
  if (ImGui::GetMouseCursor() != ImGuiMouseCursor_Arrow) return;
  // A scroll bar sets HoveredId as a control does, so it is told apart by its id.
  if (ImGuiWindow* w = g->HoveredWindow; w != nullptr) {
    if (g->HoveredId == ImGui::GetWindowScrollbarID(w, ImGuiAxis_X) ||
        g->HoveredId == ImGui::GetWindowScrollbarID(w, ImGuiAxis_Y)) {
      return;
    }
  }
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

void install(ToolkitContext* ctx) { ImGui::GetIO().UserData = ctx; }

ToolkitContext& tk() {
  auto* ctx = static_cast<ToolkitContext*>(ImGui::GetIO().UserData);
  assert(ctx != nullptr && "toolkit context not installed");
  return *ctx;
}

void trace_rect(const char* kind, std::string_view text, ImVec2 min, ImVec2 max) {
  auto& ctx = tk();
  if (!ctx.tracing) return;
  // Reads the scope open at this moment, so a disabled control must be traced before its
  // EndDisabled.
  const bool disabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  ctx.trace.push_back({kind, std::string(text), min, max, disabled});
}

void trace_last_item(const char* kind, std::string_view text) {
  // Comes before the tracing check: Tab has to work when no trace is wanted.
  if (is_tab_stop_kind(kind)) add_tab_stop(tk().tab_ring, std::strcmp(kind, "field") == 0 || std::strcmp(kind, "input") == 0);
  if (!tk().tracing) return;
  trace_rect(kind, text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void trace_last_item_shown(const char* kind, std::string_view text) {
  if (is_tab_stop_kind(kind)) add_tab_stop(tk().tab_ring, std::strcmp(kind, "field") == 0 || std::strcmp(kind, "input") == 0);
  if (!tk().tracing) return;
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 clip_min = dl->GetClipRectMin(), clip_max = dl->GetClipRectMax();
  const ImVec2 shown_min(std::max(min.x, clip_min.x), std::max(min.y, clip_min.y));
  const ImVec2 shown_max(std::min(max.x, clip_max.x), std::min(max.y, clip_max.y));
  // An entry from y 100 to 120 under a clip that ends at 100 is left with 100 to 100 and is not
  // traced.
  if (shown_min.x < shown_max.x && shown_min.y < shown_max.y) trace_rect(kind, text, shown_min, shown_max);
}

}  // namespace nilvo::gui::toolkit
