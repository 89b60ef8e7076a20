#pragma once
// A notification of the frame: the card in the window's corner (cards.hpp's notify) and, while
// the window is in the background, the window system's request for attention and a system
// notification with the same title and body.
//
//   post_notification(app, frame, title, body, NotifyTarget{NotifyTarget::Kind::Chat, "bob"});

#include "gui/app/shell_state.hpp"

#include <string>

namespace nilvo::gui {

struct GuiApp;
struct Frame;

void post_notification(GuiApp& app, Frame& frame, std::string title, std::string body, NotifyTarget target);

}  // namespace nilvo::gui
