#include "gui/toolkit/modal.hpp"

#include "gui/toolkit/context.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

namespace nilvo::gui::toolkit {

namespace {

// The name of every modal window holds this mark (begin_modal).
constexpr const char* kModalMark = "###modal.";

// A modal window shown in this frame (or, when `last_frame_too`, in the last one).
bool open_modal(const ImGuiWindow* w, bool last_frame_too) {
  if (w == nullptr || std::strstr(w->Name, kModalMark) == nullptr) return false;
  return w->Active || (last_frame_too && w->WasActive);
}

// Gives the keyboard to `modal`. ImGui names the focused item by its id alone and presses
// whichever item of that id is drawn: the focus must not keep an item of the window that had it,
// nor the first item of a window behind that appeared (its pending default focus), so the modal
// picks its own first item.
void focus_modal(ImGuiWindow* modal) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  ImGui::FocusWindow(modal);
  g->NavInitResultId = 0;
  ImGui::NavInitWindow(modal, true);
}

// `w` is an open modal, a child of one or a pop-up opened from one.
bool within_open_modal(const ImGuiWindow* w, bool last_frame_too) {
  for (; w != nullptr; w = w->ParentWindow) {
    if (open_modal(w, last_frame_too)) return true;
  }
  return false;
}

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
  tk().tab_ring.modal_window = window->ID;  // Tab goes round this window's controls only
  ImGui::BringWindowToDisplayFront(window);
  // The keyboard is the modal's (or another open modal's: two of them never take it in turns).
  if (!within_open_modal(ImGui::GetCurrentContext()->NavWindow, true)) focus_modal(window);
  tk().modal_drawn = true;
  trace_rect("dialog", title, window->Pos, ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y));
  return shown;
}

void end_modal() { ImGui::End(); }

bool modal_showing() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return false;
  for (const ImGuiWindow* w : g->Windows) {
    if (open_modal(w, true)) return true;
  }
  return false;
}

bool page_field_typing() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr || g->ActiveId == 0 || g->InputTextState.ID != g->ActiveId) return false;
  return !within_open_modal(g->ActiveIdWindow, true);
}

void hold_modal_focus() {
  ImGuiContext* g = ImGui::GetCurrentContext();

  if (g == nullptr || within_open_modal(g->NavWindow, false)) return;
  ImGuiWindow* front = nullptr;  // the windows are kept back to front
  for (ImGuiWindow* w : g->Windows) {
    if (open_modal(w, false)) front = w;
  }
  if (front != nullptr) focus_modal(front);
}

}  // namespace nilvo::gui::toolkit
