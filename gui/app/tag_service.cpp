#include "gui/app/tag_service.hpp"

#include "core/identity.hpp"
#include "gui/app/frame_types.hpp"
#include "gui/app/tag_accept_folder.hpp"
#include "gui/app/tag_offers.hpp"

namespace nilvo::gui {

TagTasks* tag_tasks(GuiApp& app) { return app.services.tag_tasks.get(); }

TagTaskArgs tag_task_args(GuiApp& app) {
  return TagTaskArgs{cached_tag_client(app.tag_state, app.settings.signal, app.services.http), app.tag_state.result_sender,
                     app.tag_state.generation, app.services.repaint};
}

bool event_stream_wanted(const GuiApp& app) {
  const TagUiState& t = app.tag_state;
  return t.profile_known && t.my_tag.has_value() && t.profile_enabled && app.settings.tag_enabled;
}

void stop_event_stream(TagUiState& t) {
  if (!t.inbox_handle) return;
  ++t.generation;
  t.shared_generation->store(t.generation);
  t.inbox_handle->cancel();
  t.inbox_handle.reset();
  t.inbox_online = false;
  t.inbox_error.clear();
  // The offers it announced go with it (a new subscription replays those still open).
  t.unseen_offers = 0;
  for (const auto& o : t.pending_offers) t.dropped_prompts.push_back(o.id);
  t.pending_offers.clear();
  t.offer_prompts.clear();
  t.answering_offers.clear();
  // The contact requests it announced too: a new subscription replays those still open, and one
  // answered elsewhere meanwhile is not offered again.
  t.contact_requests.clear();
}

namespace {

// Step 3: a change of account resets the tag state and forgets the identity seed of the old one.
// What the window told the old account goes with it: its notices (offers, chats, contacts) and
// cards are not shown to the next one (a sign-in after none keeps what came before it).
void follow_account(GuiApp& app, const std::optional<std::string>& account) {
  if (app.tag_state.account_key == account) return;
  if (app.tag_state.account_key) {
    app.clear_notices();
    app.notification_cards.clear();
  }
  app.tag_state.account_key = account;
  tag_state_reset(app.tag_state);
  core::set_identity_seed(std::nullopt);
}

// Step 4.
void request_profile(GuiApp& app, runtime::SteadyTime now) {
  TagUiState& t = app.tag_state;
  if (t.profile_known || t.profile_in_flight) return;
  if (t.last_profile_attempt && now - *t.last_profile_attempt < kTagProfileRetry) return;
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr) return;
  t.profile_in_flight = true;
  t.last_profile_attempt = now;
  tasks->fetch_tag_profile(tag_task_args(app));
}

// Step 5.
void keep_event_stream(GuiApp& app) {
  TagUiState& t = app.tag_state;
  if (!event_stream_wanted(app)) {
    stop_event_stream(t);
    return;
  }
  if (t.inbox_handle && !t.inbox_handle->finished()) return;
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr) return;
  // A stream that ended on its own is let go without an abort and started again.
  t.inbox_handle = tasks->tag_event_stream_task(
      TagStreamArgs{app.settings.signal, t.result_sender, t.shared_generation, t.generation, app.services.repaint});
}

// After the drain: the identity for transfers, asked for once while none is installed.
void keep_identity(GuiApp& app) {
  TagUiState& t = app.tag_state;
  if (!t.identity_wanted || t.identity_requested || t.identity_installed) return;
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr) return;
  t.identity_requested = true;
  tasks->identity(tag_task_args(app), t.identity_publish_key);
}

}  // namespace

void tag_service_step(GuiApp& app, Frame& frame) {
  TagUiState& t = app.tag_state;
  std::optional<std::string> account;
  {
    std::lock_guard lock(app.account_state->mutex);
    account = app.account_state->value.account_id;
  }
  t.setting_enabled = app.settings.tag_enabled;

  if (!t.client_url.empty() && t.client_url != app.settings.signal) {
    t.cached_client.reset();
    t.client_url.clear();
    tag_state_reset(t);
  }
  follow_account(app, account);
  if (t.account_key) {
    request_profile(app, frame.input.now);
    keep_event_stream(app);
  } else {
    stop_event_stream(t);
  }

  drain_tag_results(t, frame.input.now);
  const std::size_t queued = app.incoming_offers.size();
  take_offer_prompts(app);
  // The offer dialog is drawn before this step: an offer that came or went asks for the next
  // frame (else the window would sit on a dialog missing, or on one for a withdrawn offer).
  if (app.incoming_offers.size() != queued) frame.output.request_repaint(std::chrono::milliseconds(0));
  if (auto due = incoming_expiry_wake(app)) frame.output.request_repaint(*due);
  receive_folder_step(app);
  keep_identity(app);

  if (auto enabled = std::exchange(t.enabled_update, std::nullopt)) app.settings.tag_enabled = *enabled;
  if (auto flash = std::exchange(t.pending_toast, std::nullopt)) app.flash_message.emplace(std::move(*flash), frame.input.now);
  for (auto& toast : std::exchange(t.pending_notices, {})) app.add_notice(std::move(toast));
}

}  // namespace nilvo::gui
