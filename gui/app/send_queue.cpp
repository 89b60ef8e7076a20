#include "gui/app/send_queue.hpp"

#include "gui/app/frame_types.hpp"
#include "gui/app/i18n.hpp"

namespace nilvo::gui {

void queued_send_step(GuiApp& app, Frame&) {
  // Without the transfer runner no session can be ended or started here.
  if (!app.queue_mode || !app.sessions) return;
  std::uint8_t state;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    state = app.transfer_shared->value.phase;
  }
  if (state != kPhaseRunning) return;
  if (!app.transfer_progress || app.transfer_progress->completed_transfers.load() == 0) return;
  if (!app.sessions) return;

  app.sessions->disconnect_session(app);
  if (!app.send_queue.empty()) {
    auto [target, list] = std::move(app.send_queue.front());
    app.send_queue.pop_front();
    app.send_list = std::move(list);
    // What the frame handed to the previous list and its walk has not taken belongs to that list.
    app.pending_send_paths.clear();
    app.code_field = std::move(target);
    // A start that fails leaves the rest of the queue waiting, queue mode on.
    (void)app.sessions->start_gui_session(app);
    return;
  }
  app.queue_mode = false;
  std::lock_guard lock(app.transfer_shared->mutex);
  app.transfer_shared->value.phase = kPhaseDone;
  app.transfer_shared->value.status_line = tr("status.queue_complete");
}

}  // namespace nilvo::gui
