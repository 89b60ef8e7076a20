#pragma once
// The Send page's start with the "To a @tag" target: instead of hosting a code session, the send
// list is offered to the chosen contact (create_tag_offer); the session starts by itself once
// the contact accepts (the offer's room). The button is enabled only with something to send, a
// tag chosen (the contact picker's lookup or a click on a contact), and no offer being made or
// waiting for its answer.

#include "gui/app/record.hpp"

namespace nilvo::gui {

// Whether the Send page's form targets a tag this frame (tags in use and "To a @tag" chosen).
bool send_targets_tag(const GuiApp& app);

// The start button's state with a tag target.
bool tag_send_enabled(const GuiApp& app);

// The press: offers the send list to the chosen tag. False when nothing was started.
bool send_tag_offer(GuiApp& app);

}  // namespace nilvo::gui
