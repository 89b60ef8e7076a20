#pragma once
// Frame step 7, the SAS confirmation modal: the oldest open SasRequest of sas_queue is shown
// (requests whose waiting side gave up are dropped unseen first) over a dimming layer of alpha
// 180, titled "sas.title", without close button; Escape does nothing here. The content
// (ModalContents::sas_dialog) writes 1 (go on) or 0 (stop); the answer leaves the queue and goes
// through the request's reply channel, and the window is drawn again at once.
//
// A trusting answer (1) to a first_time or key_changed request with both a peer tag and a peer
// key pins that key (tag::pin_key, on the runtime's blocking pool; without a runtime, here).
// The pin's outcome comes back through pin_news: a failure becomes a notice, then the tags
// view's pin cache is reloaded (ModalHooks::reload_pin_cache).

#include "gui/app/frame_types.hpp"

namespace nilvo::gui {

void sas_modal_step(GuiApp& app, Frame& frame);

// The copy of the front request the step shows: none when the queue is empty (after dropping
// the requests nobody waits for any more).
std::optional<SasDialogInput> front_sas_request(SasQueueValue& queue);

}  // namespace nilvo::gui
