#pragma once
// What the toolkit's widgets read besides Dear ImGui's own state, for the frame that runs: the
// font ladder (with the glyphs in use beyond it), the palette written this frame, the frame's key
// log, the trace sink (when a test asked for one) and the frame's repaint request. One
// ToolkitContext belongs to one ImGui context: install() hangs it on that context's io.UserData,
// so two contexts (a test beside the program) never share one and nothing is process-wide.

#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/glyphs_in_use.hpp"
#include "gui/toolkit/key_log.hpp"
#include "gui/toolkit/palette.hpp"
#include "gui/toolkit/tab_ring.hpp"

#include <imgui.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui::toolkit {

// One traced item: what a test driving the real window looks for (a rectangle to click at).
struct TraceItem {
  std::string kind;  // "button", "label", "nav", "link", "toggle", "window", ...
  std::string text;
  ImVec2 min, max;
  bool disabled = false;  // drawn inside a disabled scope (greyed, takes no input)
};

struct ToolkitContext {
  FontSet fonts;
  // The characters drawn that the atlas lacked, and the system fonts that supply them.
  AtlasGlyphs atlas_glyphs;
  Palette palette;
  // The frame's key events as the widgets see them, and the whole log of the frame. While a
  // modal dialog is open it takes every key: the frame withholds `keys` from what is drawn
  // behind it (withhold_keys), and the trace reads `frame_keys`.
  KeyLog keys;
  KeyLog frame_keys;
  // A modal dialog was drawn in this frame (begin_modal).
  bool modal_drawn = false;
  // Filled only while a trace is wanted (the program's test switch, or a test).
  bool tracing = false;
  std::vector<TraceItem> trace;
  // The earliest repaint any widget asked for in this frame (none: redraw on input only).
  std::optional<std::chrono::milliseconds> repaint;
  // The frame's controls in drawing order, through which Tab moves the focus.
  TabRing tab_ring;
  // A character above U+FFFF typed in this frame, for the field being edited (text_field.hpp);
  // 0 for none.
  char32_t typed_beyond = 0;
  // What a field says when it cannot edit its text (text_field.hpp), in the window's language.
  std::string field_refusal;

  void request_repaint(std::chrono::milliseconds after) {
    if (!repaint || after < *repaint) repaint = after;
  }
  // Starts a frame: the key log of the frame, no trace, no repaint request yet, no modal; a Tab
  // of the log moves the focus to the next control (tab_ring.hpp; the ImGui context must be
  // current).
  void begin_frame(KeyLog log);
  // From here on in the frame the widgets see no key events (the frame's log stays in
  // frame_keys).
  void withhold_keys() { keys.clear(); }
  // Ends the frame's drawing, before ImGui::Render: the pointer over an enabled control (a
  // button, box, choice, combo, slider, menu entry, ... anything that answers the pointer) is
  // the pointing hand, unless the control chose a shape of its own (a text field's I-beam, a
  // resize arrow). The window's scroll bars keep the arrow.
  void end_frame();
};

// Installs `ctx` on the current ImGui context (nullptr removes it).
void install(ToolkitContext* ctx);
// The current ImGui context's toolkit context; it must have been installed.
ToolkitContext& tk();

// Records ImGui's last item with `kind` and `text` when tracing; a control (a button, field,
// check box, ...) is also a stop of the Tab ring.
void trace_last_item(const char* kind, std::string_view text);
// The same, for an item of a list that scrolls (a drop-down's entries): traced as far as it shows
// inside the clip rectangle it is drawn in, and not at all when it is scrolled out of view, so a
// test clicks only what is there to click.
void trace_last_item_shown(const char* kind, std::string_view text);
void trace_rect(const char* kind, std::string_view text, ImVec2 min, ImVec2 max);

}  // namespace nilvo::gui::toolkit
