/*
 * Runs the chat's "Send files" as a small state machine advanced once per frame. chat_send_files
 * opens the dialog and records the peer in files_for; chat_send_files_step then waits for the
 * answer, fills the send list, waits for its walks and creates the offer. files_for set with
 * files_walking false means picking, both set means walking, and files_for empty means idle.
 */
#include "gui/views/tags/send_files.hpp"

#include "agent/send/host_state.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/send_list.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/app/picker.hpp"

#include <algorithm>

namespace nilvo::gui::views {

bool chat_send_files(GuiApp& app, const std::string& tag) {
  if (transfer_busy(*app.transfer_shared)) {
    app.add_notice(tr("offer.busy_later"));
    return false;
  }
  if (app.outgoing_offer || app.offer_creating || app.chat.files_for) {
    app.add_notice(tr("chat.offer_pending_first"));
    return false;
  }
  if (!start_pick(app, PickFor::SendFiles)) return false;
  // Set only after the dialog has opened, so a failed start leaves the state idle and does not
  // block the next attempt.
  app.chat.files_for = tag;
  app.chat.files_walking = false;
  return true;
}

void chat_send_files_step(GuiApp& app) {
  ChatState& chat = app.chat;
  if (!chat.files_for) return;
  if (!chat.files_walking) {
    if (picking(app)) return;
    auto& v = app.transfer_views;
    std::optional<std::expected<std::vector<std::string>, std::string>> answer;
    {
      std::lock_guard lock(v.picked->mutex);
      // Another view's dialog, or the answer taken by the Send page: not ours.
      if (v.pick_for == PickFor::SendFiles) answer = std::exchange(v.picked->answer, std::nullopt);
    }
    // No answer and an empty selection end the attempt silently; only an error from the dialog
    // adds a notice.
    if (!answer || !*answer || (*answer)->empty()) {
      if (answer && !*answer) app.add_notice(std::move(answer->error()));
      chat.files_for.reset();
      return;
    }
    app.send_list = agent::new_host_state();
    app.pending_send_paths.clear();
    add_to_send_list(app, std::move(**answer));
    v.send_to_tag = true;
    v.offer_target = *chat.files_for;
    v.offer_target_edited.reset();
    app.recipient_text = "@" + *chat.files_for;
    chat.files_walking = true;
  }
  const bool walking = std::any_of(app.send_walks.begin(), app.send_walks.end(),
                                   [](const runtime::Task<void>& t) { return !t.is_finished(); });
  if (walking) return;  // the walk's end asks for a frame
  // The peer is moved out first, so the state is already idle when the offer is created and later
  // frames do not create it again.
  const std::string to = *std::exchange(chat.files_for, std::nullopt);
  chat.files_walking = false;
  (void)create_tag_offer(app, to);
}

}  // namespace nilvo::gui::views
