#include "gui/toolkit/context.hpp"

#include <imgui_internal.h>

#include <cassert>

namespace nilvo::gui::toolkit {

void ToolkitContext::begin_frame(KeyLog log) {
  frame_keys = log;
  keys = std::move(log);
  modal_drawn = false;
  trace.clear();
  repaint.reset();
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
  const bool disabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  ctx.trace.push_back({kind, std::string(text), min, max, disabled});
}

void trace_last_item(const char* kind, std::string_view text) {
  if (!tk().tracing) return;
  trace_rect(kind, text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace nilvo::gui::toolkit
