#pragma once
// The modal host: how every modal of the frame is shown. A dimming layer (alpha 180 for the
// questions that block the flow: security level, SAS, incoming offer, tag claim; 170 for the
// confirmations and tool windows), the titled window above it (not collapsible, not resizable),
// the content routine drawn inside, the answer read by the caller right after.
//
//   bool cancel = escape_pressed(app), confirm = false;
//   show_modal(app, {"stop", "activity.stop_title", toolkit::kDimLight},
//              [&] { app.modal_contents.stop_confirm(n, cancel, confirm); });
//   if (cancel) ...
//
// A closable modal (`closable`) has a close button in its title bar; show_modal then says
// whether it was closed in this frame, by that button or by Escape. The others have none and
// decide from their content's flags (and Escape, read with escape_pressed, where they allow it).

#include "gui/app/record.hpp"

#include <cstdint>
#include <functional>

namespace nilvo::gui {

struct ModalOptions {
  const char* id;         // the window's identity (stable across languages)
  const char* title_key;  // translated with tr
  std::uint8_t dim_alpha;
  bool closable = false;
};

// At least one press (or repeat) of Escape in this frame's key log.
bool escape_pressed(const GuiApp& app);

// Shows the modal for this frame. True when a closable modal was closed (its close button or
// Escape); false otherwise, and always for a modal without a close button.
bool show_modal(GuiApp& app, const ModalOptions& modal, const std::function<void()>& content);

}  // namespace nilvo::gui
