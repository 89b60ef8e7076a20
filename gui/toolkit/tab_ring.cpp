#include "gui/toolkit/tab_ring.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

namespace nilvo::gui::toolkit {

bool is_tab_stop_kind(const char* kind) {
  static constexpr const char* kControls[] = {"button", "field", "checkbox", "choice", "radio", "combo", "switch",
                                              "slider", "input", "link", "menu", "more-actions", "row-menu", "contact", "zone"};
  return std::any_of(std::begin(kControls), std::end(kControls), [&](const char* k) { return std::strcmp(k, kind) == 0; });
}

void add_tab_stop(TabRing& ring, bool field) {
  ImGuiContext& g = *GImGui;
  const ImGuiID id = g.LastItemData.ID;
  ImGuiWindow* window = g.CurrentWindow;
  if (id == 0 || window == nullptr) return;
  const auto flags = g.LastItemData.InFlags;
  // (ImGui marks a field being edited as no tab stop of its own tabbing: it stays one here.)
  if ((flags & ImGuiItemFlags_NoNav) != 0) return;
  if (!ring.stops.empty() && ring.stops.back().id == id) {
    ring.stops.back().field = ring.stops.back().field || field;
    return;
  }
  TabStop stop;
  stop.id = id;
  stop.window = window->ID;
  stop.min = g.LastItemData.Rect.Min;
  stop.max = g.LastItemData.Rect.Max;
  stop.enabled = (flags & ImGuiItemFlags_Disabled) == 0;
  stop.field = field;
  stop.modal = ring.modal_window != 0 && window->RootWindow != nullptr && window->RootWindow->ID == ring.modal_window;
  ring.stops.push_back(stop);
}

const TabStop* next_tab_stop(const std::vector<TabStop>& stops, ImGuiID focused, bool backwards) {
  const auto at = std::find_if(stops.begin(), stops.end(), [&](const TabStop& s) { return s.id == focused; });
  if (focused == 0 || at == stops.end()) return nullptr;
  const auto n = static_cast<std::ptrdiff_t>(stops.size());
  const auto from = at - stops.begin();
  for (std::ptrdiff_t step = 1; step <= n; ++step) {
    const auto i = ((from + (backwards ? -step : step)) % n + n) % n;
    const TabStop& s = stops[static_cast<std::size_t>(i)];
    if (s.enabled && s.id != focused) return &s;
  }
  return nullptr;
}

const TabStop* stand_in_stop(const std::vector<TabStop>& before, ImGuiID gone, const std::vector<TabStop>& now) {
  const auto at = std::find_if(before.begin(), before.end(), [&](const TabStop& s) { return s.id == gone; });
  if (gone == 0 || at == before.end()) return nullptr;
  const auto drawn = [&](const TabStop& s) -> const TabStop* {
    const auto it = std::find_if(now.begin(), now.end(), [&](const TabStop& n) { return n.id == s.id; });
    return it != now.end() && it->enabled ? &*it : nullptr;
  };
  for (auto it = at + 1; it != before.end(); ++it) {
    if (const TabStop* s = drawn(*it)) return s;
  }
  for (auto it = std::make_reverse_iterator(at); it != before.rend(); ++it) {
    if (const TabStop* s = drawn(*it)) return s;
  }
  return nullptr;
}

ImGuiID focused_tab_stop(const std::vector<TabStop>& stops) {
  ImGuiContext& g = *GImGui;
  const auto has = [&](ImGuiID id) {
    return id != 0 && std::any_of(stops.begin(), stops.end(), [&](const TabStop& s) { return s.id == id; });
  };
  if (has(g.NavId)) return g.NavId;
  if (has(g.ActiveId)) return g.ActiveId;
  // A field of several lines: the text is edited inside its own area, within the field's box.
  if (g.ActiveId != 0 && g.ActiveIdWindow != nullptr) {
    const ImVec2 c((g.ActiveIdWindow->Pos.x * 2 + g.ActiveIdWindow->Size.x) / 2,
                   (g.ActiveIdWindow->Pos.y * 2 + g.ActiveIdWindow->Size.y) / 2);
    for (const auto& s : stops) {
      if (s.field && c.x >= s.min.x && c.x <= s.max.x && c.y >= s.min.y && c.y <= s.max.y) return s.id;
    }
  }
  return 0;
}

namespace {

// Gives `stop` the keyboard, as a Tab that reached it would.
bool focus_stop(TabRing& ring, const TabStop& stop) {
  ImGuiWindow* window = ImGui::FindWindowByID(stop.window);
  if (window == nullptr) return false;
  ImGuiContext& g = *GImGui;
  if (g.ActiveId != 0) ImGui::ClearActiveID();  // a field being edited lets go of the key
  ImGui::SetFocusID(stop.id, window);
  ring.held = stop.id;
  return true;
}

// The stops Tab goes through now: a modal window's own while one shows.
std::vector<TabStop> ring_of(const std::vector<TabStop>& stops, bool modal_shown) {
  if (!modal_shown) return stops;
  std::vector<TabStop> modal;
  std::copy_if(stops.begin(), stops.end(), std::back_inserter(modal), [](const TabStop& s) { return s.modal; });
  return modal;
}

// The keyboard was on a stop the last frame did not draw: it goes to the stop that followed it.
// Not while a field is edited or the keyboard went to something else on purpose (a click on a
// control that is no stop keeps the focus where the user put it).
void follow_vanished_focus(TabRing& ring, const std::vector<TabStop>& stops, ImGuiID focused) {
  ImGuiContext& g = *GImGui;
  const auto drawn = [&](ImGuiID id) {
    return std::any_of(ring.last_stops.begin(), ring.last_stops.end(), [&](const TabStop& s) { return s.id == id; });
  };
  if (focused != 0) {
    ring.held = focused;
    ring.held_among = stops;
    ring.held_shown = !g.NavDisableHighlight;
    return;
  }
  // (A button pressed from the keyboard is still active in the frame after it went.)
  const bool elsewhere = (g.ActiveId != 0 && g.ActiveId != ring.held) || (g.NavId != 0 && g.NavId != ring.held);
  if (ring.held == 0 || drawn(ring.held) || elsewhere) {
    ring.held = 0;
    return;
  }
  const TabStop* next = stand_in_stop(ring.held_among, ring.held, stops);
  ring.held = 0;
  if (next != nullptr && focus_stop(ring, *next)) {
    ring.held_among = stops;
    if (ring.held_shown) g.NavDisableHighlight = false;  // a keyboard user sees where it went
  }
}

}  // namespace

void tab_ring_begin_frame(TabRing& ring, bool tab, bool shift) {
  ring.last_stops = std::move(ring.stops);
  ring.stops.clear();
  const bool modal_shown = ring.modal_window != 0;
  ring.modal_window = 0;
  ring.moved = false;
  ImGuiContext& g = *GImGui;
  // The field the last Tab reached opens for typing, as Enter on it would.
  if (const ImGuiID field = std::exchange(ring.open_field, 0); field != 0 && g.NavId == field && g.ActiveId != field) {
    g.IO.NavInputs[ImGuiNavInput_Input] = 1.0f;
  }
  const std::vector<TabStop> stops = ring_of(ring.last_stops, modal_shown);
  follow_vanished_focus(ring, stops, focused_tab_stop(stops));
  if (!tab) return;
  const TabStop* next = next_tab_stop(stops, focused_tab_stop(stops), shift);
  // A dialog whose controls have no focus yet: Tab gives it to its first (Shift: its last).
  if (next == nullptr && modal_shown) {
    const auto enabled = [](const TabStop& s) { return s.enabled; };
    if (shift) {
      const auto it = std::find_if(stops.rbegin(), stops.rend(), enabled);
      if (it != stops.rend()) next = &*it;
    } else {
      const auto it = std::find_if(stops.begin(), stops.end(), enabled);
      if (it != stops.end()) next = &*it;
    }
  }
  if (next == nullptr || !focus_stop(ring, *next)) return;
  ring.held_among = stops;
  ring.moved = true;
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
  if (next->field) ring.open_field = next->id;
}

}  // namespace nilvo::gui::toolkit
