#pragma once
// The end of a queued send: while the running session came from the send queue, the first
// frame after it connected (state 2) and completed a transfer ends it and starts the next
// queued send with that entry's target and send list; after the last one the status line
// says "queue complete". A session that never completes a transfer is left running.

namespace nilvo::gui {

struct GuiApp;
struct Frame;

// Step 21.
void queued_send_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
