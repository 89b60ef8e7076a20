#include "gui/toolkit/modal.hpp"

#include "gui/toolkit/context.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace nilvo::gui::toolkit {

namespace {

constexpr ImGuiWindowFlags kLayerFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBackground;

constexpr ImGuiWindowFlags kModalFlags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                         ImGuiWindowFlags_NoMove;

void dim_layer_under(const char* id, std::uint8_t alpha, const ImRect* shadow_of) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin(id, nullptr, kLayerFlags);
  ImGui::PopStyleVar(3);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::GetWindowDrawList()->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y),
                                            IM_COL32(0, 0, 0, alpha));
  // The layer takes the pointer: an invisible item over the whole screen.
  ImGui::SetCursorScreenPos(vp->Pos);
  ImGui::InvisibleButton("##dim", ImVec2(vp->Size.x, vp->Size.y));
  if (shadow_of != nullptr) {
    draw_shadow(*ImGui::GetWindowDrawList(), shadow_of->Min, shadow_of->Max, tk().palette.window_rounding,
                tk().palette.window_shadow);
  }
  ImGui::End();
}

}  // namespace

void dim_layer(const char* id, std::uint8_t alpha) { dim_layer_under(id, alpha, nullptr); }

bool begin_modal(const char* id, std::string_view title, std::uint8_t dim_alpha) {
  return begin_modal(id, title, dim_alpha, nullptr);
}

bool begin_modal(const char* id, std::string_view title, std::uint8_t dim_alpha, bool* open) {
  const std::string layer = std::string("##dim.") + id;
  const std::string name = std::string(title) + "###modal." + id;
  // The shadow goes under the window as it stood in the last frame (it moves only when its
  // content changes size), drawn on the dimming layer.
  ImGuiWindow* last = ImGui::FindWindowByName(name.c_str());
  if (last != nullptr && last->WasActive) {
    const ImRect rect(last->Pos, ImVec2(last->Pos.x + last->Size.x, last->Pos.y + last->Size.y));
    dim_layer_under(layer.c_str(), dim_alpha, &rect);
  } else {
    dim_layer_under(layer.c_str(), dim_alpha, nullptr);
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  const bool shown = ImGui::Begin(name.c_str(), open, kModalFlags);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(window);
  if (ImGui::GetFocusID() == 0 && ImGui::GetCurrentContext()->NavWindow != window) ImGui::FocusWindow(window);
  trace_rect("dialog", title, window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y));
  return shown;
}

void end_modal() { ImGui::End(); }

}  // namespace nilvo::gui::toolkit
