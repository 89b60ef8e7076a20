#pragma once
// Tab and Shift+Tab move the keyboard focus through the page's controls in the order they are
// drawn, buttons and switches as well as fields (Dear ImGui 1.86 tabs through text fields only,
// so a page without one kept the focus where it was, and a page with one field kept it there).
//
// Every traced control of a frame (trace_last_item of a button, field, check box, choice, ...)
// is a stop of that frame, disabled ones kept for their place only; at the next frame's start a
// Tab in its key log moves the focus from the stop that has it to the next enabled one (Shift:
// the one before), wrapping around; an edited text field is left first, and a field reached is
// opened for typing. While a modal window shows only its stops take part (Tab gives the first
// of them the focus when none has it). With no focus, or the focus on something that is no
// stop, the frame leaves Tab to the page (which gives the keyboard to its first control).
// A control that had the keyboard and is drawn no more (the drop zone that became the send list,
// the Clear button that emptied it) hands the keyboard to the control that followed it, so Tab,
// Shift+Tab and Enter go on from there.

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace nilvo::gui::toolkit {

struct TabStop {
  ImGuiID id = 0;
  ImGuiID window = 0;
  ImVec2 min, max;  // on the screen
  bool enabled = true;
  bool field = false;  // a text field: opened for typing when Tab reaches it
  bool modal = false;  // inside the modal window of its frame
};

struct TabRing {
  std::vector<TabStop> stops;       // this frame's, in drawing order
  std::vector<TabStop> last_stops;  // the last frame's
  ImGuiID modal_window = 0;         // the modal window drawn in this frame
  ImGuiID open_field = 0;           // a field Tab reached: opened in the next frame
  bool moved = false;               // this frame's Tab moved the focus
  ImGuiID held = 0;                 // the stop that had the keyboard when last seen
  std::vector<TabStop> held_among;  // the stops of the frame it was last seen in
  bool held_shown = false;          // its focus frame was drawn then
};

// The kinds of traced items that are controls.
bool is_tab_stop_kind(const char* kind);
// Records ImGui's last item as a stop of the frame (a control with an id; `field`: text); an
// item recorded twice (a widget and its caller) counts once.
void add_tab_stop(TabRing& ring, bool field);
// Where Tab (Shift: backwards) goes from the stop with `focused`; none when `focused` is no
// stop or no stop is enabled.
const TabStop* next_tab_stop(const std::vector<TabStop>& stops, ImGuiID focused, bool backwards);
// Where the keyboard goes when the stop `gone` of `before` is no longer among `now`: the first
// enabled stop after it in `before` that is still drawn, else the nearest such one before it;
// none when nothing of `before` is left.
const TabStop* stand_in_stop(const std::vector<TabStop>& before, ImGuiID gone, const std::vector<TabStop>& now);
// The stop that has the keyboard now: the focused item's, or, while a text field is edited (a
// field of several lines edits inside an area of its own), the field's.
ImGuiID focused_tab_stop(const std::vector<TabStop>& stops);
// At a frame's start, before ImGui's: the last frame's stops become the ones Tab moves through,
// a field reached by the last Tab is opened, and a Tab of this frame (`tab`, `shift`) moves.
void tab_ring_begin_frame(TabRing& ring, bool tab, bool shift);

}  // namespace nilvo::gui::toolkit
