/*
 * Gates the Send page's start for a tag target, then either starts the session of an acceptance
 * that waits or sends the list as a new offer; both actions check the gate again themselves.
 */
#include "gui/views/transfer/tag_send.hpp"

#include "agent/send/host_state.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/transfer/session.hpp"

namespace nilvo::gui {

bool send_targets_tag(const GuiApp& app) {
  return app.selected_tab == Page::Send && app.tag_state.my_tag.has_value() && app.settings.tag_enabled &&
         app.transfer_views.send_to_tag;
}

namespace {

// The recipient accepted the user's own offer and its session has not started yet.
bool own_acceptance_waits(const GuiApp& app) { return app.pending_room && !app.pending_room->incoming; }

}  // namespace

bool tag_send_enabled(const GuiApp& app) {
  if (app.offer_creating) return false;
  if (app.outgoing_offer && !app.outgoing_offer->accepted) return false;
  if (!own_acceptance_waits(app) && !app.transfer_views.offer_target) return false;
  if (!app.send_list) return false;
  std::lock_guard lock(app.send_list->entries_mutex);
  return !app.send_list->entries.empty();
}

bool send_tag_offer(GuiApp& app) {
  // The gate also passes on a waiting acceptance with no target chosen, so the target is tested
  // again before it is dereferenced.
  if (!tag_send_enabled(app) || !app.transfer_views.offer_target) return false;
  return create_tag_offer(app, *app.transfer_views.offer_target);
}

bool start_tag_send(GuiApp& app) {
  if (!tag_send_enabled(app)) return false;
  if (!own_acceptance_waits(app)) return send_tag_offer(app);
  // Cleared before the start, so the offer is gone even when start_gui_session returns false.
  app.outgoing_offer.reset();
  return start_gui_session(app);
}

}  // namespace nilvo::gui
