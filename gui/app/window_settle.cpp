/*
 * Scans ImGui's internal window list for an active window still hidden or auto-fitting; without a
 * context nothing is settling.
 */
#include "gui/app/window_settle.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace nilvo::gui {

bool windows_settling() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return false;
  for (const ImGuiWindow* w : g->Windows) {
    if (!w->Active) continue;
    if (w->Hidden || w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0) return true;
  }
  return false;
}

}  // namespace nilvo::gui
