#pragma once
// The Send page's start with the "To a @tag" target: instead of hosting a code session, the send
// list is offered to the chosen contact (create_tag_offer); the session starts by itself once
// the contact accepts (the offer's room), or, when another transfer ran at that moment, with the
// user's press on Send. The button is enabled only with something to send, no offer being made
// or waiting for its answer, and either the contact's acceptance waiting to be started or a tag
// chosen (the contact picker's lookup or a click on a contact).

#include "gui/app/record.hpp"

namespace nilvo::gui {

// Whether the Send page's form targets a tag this frame (tags in use and "To a @tag" chosen).
bool send_targets_tag(const GuiApp& app);

// The start button's state with a tag target.
bool tag_send_enabled(const GuiApp& app);

// Offers the send list to the chosen tag. False when nothing was started.
bool send_tag_offer(GuiApp& app);

// The press on Send with a tag target: an acceptance of the user's own offer that waits starts
// its session in the offer's room (the accepted offer is done with); otherwise the send list is
// offered to the chosen tag. False when nothing was started.
bool start_tag_send(GuiApp& app);

}  // namespace nilvo::gui
