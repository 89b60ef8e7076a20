#pragma once
// Frame steps 6, 8 and 9, the modals of the transfer flow (each through the modal host):
//   security_modal_step  while no security level is chosen (3): the level to apply; Escape does
//                        nothing. Continue stores the choice in the record and in the engine's
//                        SAS policy (agent::set_sas_confirm_mode) and repaints at once.
//   offer_modal_step     the front of incoming_offers, unless the level is not chosen, the stop
//                        confirmation is open or a SAS question waits (that goes first). Accept
//                        while a transfer runs, or while the user's own accepted offer waits to
//                        be sent, only takes it off the modal's queue with a notice; Later (also
//                        Escape) takes it off the queue and nothing is sent.
//   stop_confirm_step    while stop_confirm_open: Escape or Cancel closes it; Stop drops the
//                        send queue and ends the running session (ModalHooks), then closes
//                        the window when its close asked for the question (quit_after_stop).

#include "gui/app/frame_types.hpp"

namespace nilvo::gui {

void security_modal_step(GuiApp& app, Frame& frame);
void offer_modal_step(GuiApp& app, Frame& frame);
void stop_confirm_step(GuiApp& app, Frame& frame);

// The window's close: the Connection section's typed texts are taken first, and a refused one
// holds the first close (hold_close_for_drafts); then, while a transfer connects or runs, the
// stop confirmation opens (its Stop then quits). True when the window stays; false when it may
// close.
bool ask_before_closing(GuiApp& app);

// The colour of the unknown-sender warning: RGB (220, 160, 40).
inline const ImVec4 kOfferWarning{220 / 255.0f, 160 / 255.0f, 40 / 255.0f, 1.0f};

}  // namespace nilvo::gui
