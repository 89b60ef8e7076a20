// The shell's plain forms of the frame's hooks (hooks.hpp), in effect until a family sets its own.
#include "gui/app/hooks.hpp"

#include "gui/app/record.hpp"

#include <algorithm>

namespace nilvo::gui {

namespace {

void drop_offer(GuiApp& app, const std::string& id) {
  std::erase_if(app.incoming_offers, [&](const IncomingOffer& o) { return o.id == id; });
}

}  // namespace

void empty_sas_queue(GuiApp& app) {
  SasQueueValue dropped;
  {
    std::lock_guard lock(app.sas_queue->mutex);
    dropped.swap(app.sas_queue->value);
  }
  // Dropped outside the lock: each waiting side sees its reply channel closed.
}

ModalHooks default_modal_hooks() {
  ModalHooks h;
  h.refresh_contacts = [](GuiApp&, int) {};
  h.is_trusted = [](GuiApp&, const std::string&) { return false; };
  h.is_known = [](GuiApp&, const std::string&) { return false; };
  h.own_offer_waiting = [](GuiApp&) -> std::optional<std::string> { return std::nullopt; };
  h.accept_offer = [](GuiApp& app, const IncomingOffer& offer, bool) { drop_offer(app, offer.id); };
  h.decline_offer = [](GuiApp& app, const std::string& id) { drop_offer(app, id); };
  h.queued_sends = [](GuiApp& app) -> std::size_t { return app.send_queue.size(); };
  h.clear_send_queue = [](GuiApp& app) { app.send_queue.clear(); };
  h.disconnect_session = empty_sas_queue;
  h.reload_family_state = [](GuiApp&, ProfileReload) {};
  h.reload_pin_cache = [](GuiApp&) {};
  return h;
}

}  // namespace nilvo::gui
