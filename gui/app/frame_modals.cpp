/*
 * Draws three modals of the transfer flow and carries out the answers. Each step returns early
 * unless its own state in the record asks for the modal, lets the content callback fill local
 * flags, and acts on them only after the modal is drawn. The offer step gives way to the other two
 * and to waiting SAS questions. The close of the window joins in by opening the stop confirmation
 * with a mark that the stop should also quit.
 */
#include "gui/app/frame_modals.hpp"

#include "agent/base/sas_gate.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/app/modal_host.hpp"
#include "gui/app/settings_drafts.hpp"
#include "gui/toolkit/modal.hpp"

namespace nilvo::gui {

namespace {

// Level 1 and any value without a case of its own give Standard.
core::SecurityProfile profile_of(std::uint8_t level) {
  switch (level) {
    case 0:
      return core::SecurityProfile::Simple;
    case 2:
      return core::SecurityProfile::Paranoid;
    default:
      return core::SecurityProfile::Standard;
  }
}

bool sas_waiting(GuiApp& app) {
  std::lock_guard lock(app.sas_queue->mutex);
  return !app.sas_queue->value.empty();
}

void drop_front_offer(GuiApp& app) {
  if (!app.incoming_offers.empty()) app.incoming_offers.pop_front();
}

// Choice 1 accepts, 2 declines, and any other value takes the offer off the queue. The offer must
// be the caller's copy, because dropping the front would destroy a reference into the queue.
void act_on_offer(GuiApp& app, const IncomingOffer& offer, std::uint8_t choice) {
  if (choice == 1) {
    if (transfer_busy(*app.transfer_shared)) {
      app.add_notice(tr("offer.busy_later"));
      drop_front_offer(app);
    } else if (auto own = app.modal_hooks.own_offer_waiting ? app.modal_hooks.own_offer_waiting(app) : std::nullopt) {
      app.add_notice(fill_placeholder(tr("offer.send_ready_first"), "{tag}", "@" + *own));
      drop_front_offer(app);
    } else if (app.modal_hooks.accept_offer) {
      // The hook also gets the trust tick, which counts only while an offer is recorded as shown.
      app.modal_hooks.accept_offer(app, offer, app.shown_offer_id.has_value() && app.add_sender_trusted);
    }
  } else if (choice == 2) {
    if (app.modal_hooks.decline_offer) app.modal_hooks.decline_offer(app, offer.id);
  } else {
    drop_front_offer(app);
  }
  // Forgetting the id makes the next offer, or this one if it is still in front, start with a
  // freshly read trust tick.
  app.shown_offer_id.reset();
}

}  // namespace

void security_modal_step(GuiApp& app, Frame& frame) {
  if (app.security_level != 3) return;
  bool go_on = false;
  show_modal(app, {"security", "security.title", toolkit::kDimStrong},
             [&] {
               if (app.modal_contents.security) app.modal_contents.security(app, app.security_choice, go_on);
             });
  // Enter goes on with the level chosen, as Continue does (Escape does not: the level must be
  // answered).
  const auto& keys = app.toolkit.keys;
  if (keys.pressed(toolkit::Key::Enter) || keys.pressed(toolkit::Key::KeypadEnter)) go_on = true;
  if (!go_on) return;
  // The cap at 2 keeps the unanswered value 3 from being stored again, which would reopen the
  // modal.
  app.security_level = std::min<std::uint8_t>(app.security_choice, 2);
  agent::set_sas_confirm_mode(profile_of(app.security_level));
  // The frame's modal_open was computed before this step and still counts this modal; the next
  // frame computes it anew.
  frame.output.request_repaint(std::chrono::milliseconds(0));
}

void offer_modal_step(GuiApp& app, Frame&) {
  if (app.security_level == 3 || app.stop_confirm_open) return;
  // Returning here leaves shown_offer_id alone, so a tick the user set survives a SAS question
  // that comes in between.
  if (sas_waiting(app)) return;
  if (app.incoming_offers.empty()) {
    app.shown_offer_id.reset();
    return;
  }
  const IncomingOffer offer = app.incoming_offers.front();
  if (app.modal_hooks.refresh_contacts) app.modal_hooks.refresh_contacts(app, 60);
  // Runs once for each newly shown offer. Reading the trust in every frame would undo the user's
  // change to the tick.
  if (app.shown_offer_id != offer.id) {
    app.shown_offer_id = offer.id;
    app.add_sender_trusted = app.modal_hooks.is_trusted && app.modal_hooks.is_trusted(app, offer.from);
  }
  const bool known = app.modal_hooks.is_known && app.modal_hooks.is_known(app, offer.from);
  OfferDecision decision;
  show_modal(app, {"offer", "offer.incoming_title", toolkit::kDimStrong}, [&] {
    if (app.modal_contents.incoming_offer)
      app.modal_contents.incoming_offer(offer, known, kOfferWarning, app.add_sender_trusted, decision);
  });
  // Escape counts only without a click in the same frame; its choice 3 ends in the drop branch of
  // act_on_offer.
  if (!decision.clicked && escape_pressed(app)) decision = OfferDecision{true, 3};
  if (!decision.clicked) return;
  act_on_offer(app, offer, decision.choice);
}

void stop_confirm_step(GuiApp& app, Frame& frame) {
  if (!app.stop_confirm_open) return;
  bool cancel = escape_pressed(app), confirm = false;
  const std::size_t queued = app.modal_hooks.queued_sends ? app.modal_hooks.queued_sends(app) : 0;
  show_modal(app, {"stop", "activity.stop_title", toolkit::kDimLight},
             [&] {
               if (app.modal_contents.stop_confirm) app.modal_contents.stop_confirm(queued, cancel, confirm);
             });
  // Escape (or Cancel) wins over a click on Stop in the same frame: nothing is stopped.
  if (cancel) {
    app.stop_confirm_open = false;
    app.quit_after_stop = false;  // the window stays
  } else if (confirm) {
    app.stop_confirm_open = false;
    app.queue_mode = false;  // no queued send starts after the stop
    if (app.modal_hooks.clear_send_queue) app.modal_hooks.clear_send_queue(app);
    if (app.modal_hooks.disconnect_session) app.modal_hooks.disconnect_session(app);
    // Asked by the close of the window: it closes now that nothing runs.
    if (std::exchange(app.quit_after_stop, false)) frame.output.viewport_commands.push_back(CloseWindow{});
  }
}

// The drafts come first, so a held close returns before the stop question is opened. Cancelling
// that question clears quit_after_stop, so a later stop does not close the window.
bool ask_before_closing(GuiApp& app) {
  if (hold_close_for_drafts(app)) return true;
  if (!transfer_busy(*app.transfer_shared)) return false;
  app.stop_confirm_open = true;
  app.quit_after_stop = true;
  return true;
}

}  // namespace nilvo::gui
