/*
 * Shows the front question while it is open and turns the user's decision into a reply, and for
 * some requests into a pin. Each step draws from a copy, so the queue's mutex is free while the
 * dialog runs, and locks again to take the request once there is a decision. The outcome of a pin,
 * whether from a task or made directly, lands in pin_news, which a later step empties before it
 * looks at the queue.
 */
#include "gui/app/sas_modal.hpp"

#include "gui/app/modal_host.hpp"
#include "gui/toolkit/modal.hpp"
#include "tag/sas_steps.hpp"

#include <boost/asio/awaitable.hpp>

namespace nilvo::gui {

namespace {

// Outside the 0 and 1 the dialog writes, so an untouched value means the question stays queued for
// the next frame.
constexpr std::uint8_t kNoDecision = 2;

boost::asio::awaitable<void> pin_job(std::string peer_tag, std::string key,
                                     SharedPtr<std::vector<std::optional<std::string>>> news,
                                     std::shared_ptr<RepaintSignal> repaint) {
  // A success is reported too, as an empty entry, because any entry makes the window reload its
  // pin cache. The entry is stored before the repaint request, so the woken frame finds it.
  auto pinning = tag::pin_key(std::move(peer_tag), std::move(key));
  auto pinned = co_await std::move(pinning);
  {
    std::lock_guard lock(news->mutex);
    news->value.push_back(pinned ? std::nullopt : std::optional<std::string>(std::move(pinned.error())));
  }
  if (repaint) repaint->request();
}

void pin(GuiApp& app, std::string peer_tag, std::string key) {
  if (app.services.runtime) {
    std::erase_if(app.profile_tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
    app.profile_tasks.push_back(
        app.services.runtime->spawn(pin_job(std::move(peer_tag), std::move(key), app.pin_news, app.services.repaint)));
    return;
  }
  // The pin is recorded before the mutex is taken, so the lock covers the list alone.
  auto recorded = tag::record_pin(peer_tag, key);
  std::lock_guard lock(app.pin_news->mutex);
  if (recorded) {
    app.pin_news->value.push_back(std::nullopt);
  } else {
    app.pin_news->value.push_back("the key of @" + peer_tag + " was not pinned: " + recorded.error().text);
  }
}

// The list is swapped out under the lock and handled after it. One failure and one success
// together give one notice and one reload.
void take_pin_news(GuiApp& app) {
  std::vector<std::optional<std::string>> news;
  {
    std::lock_guard lock(app.pin_news->mutex);
    news.swap(app.pin_news->value);
  }
  if (news.empty()) return;
  for (auto& n : news) {
    if (n) app.add_notice(std::move(*n));
  }
  if (app.modal_hooks.reload_pin_cache) app.modal_hooks.reload_pin_cache(app);
}

}  // namespace

// The caller must hold the queue's mutex, as this pops and reads without locking.
std::optional<SasDialogInput> front_sas_request(SasQueueValue& queue) {
  while (!queue.empty() && queue.front().reply.is_receiver_gone()) queue.pop_front();
  if (queue.empty()) return std::nullopt;
  const SasRequest& r = queue.front();
  SasDialogInput in;
  in.key_changed = r.key_changed;
  if (r.peer_tag) in.tag_line = "@" + *r.peer_tag;
  in.key_missing = r.key_missing;
  // Any role text other than "sending" shows the receiving side, so this must stay in step with
  // agent::sas_role_label.
  in.sender = r.role == "sending";
  in.relayed = r.relayed;
  in.code = r.code;
  in.first_time = r.first_time;
  return in;
}

void sas_modal_step(GuiApp& app, Frame& frame) {
  take_pin_news(app);
  std::optional<SasDialogInput> shown;
  {
    std::lock_guard lock(app.sas_queue->mutex);
    shown = front_sas_request(app.sas_queue->value);
  }
  if (!shown) return;
  std::uint8_t decision = kNoDecision;
  show_modal(app, {"sas", "sas.title", toolkit::kDimStrong},
             [&] {
               if (app.modal_contents.sas_dialog) app.modal_contents.sas_dialog(*shown, decision);
             });
  if (decision == kNoDecision) return;

  std::optional<SasRequest> taken;
  {
    std::lock_guard lock(app.sas_queue->mutex);
    // Handlers append at the back, so a request pushed while the dialog was drawn does not
    // displace the one in front.
    if (!app.sas_queue->value.empty()) {
      taken.emplace(std::move(app.sas_queue->value.front()));
      app.sas_queue->value.pop_front();
    }
  }
  frame.output.request_repaint(std::chrono::milliseconds(0));
  if (!taken) return;  // the session ended while the dialog was drawn
  const bool trusting = decision == 1;
  // A waiting side already gone drops the answer with the request.
  (void)taken->reply.send(trusting ? 1 : 0);
  // The reply is already sent, so the transfer does not wait for the pin. A key_missing or
  // unmarked request pins nothing even when the answer is 1.
  if (trusting && (taken->first_time || taken->key_changed) && taken->peer_tag && taken->presented_key) {
    pin(app, std::move(*taken->peer_tag), std::move(*taken->presented_key));
  }
}

}  // namespace nilvo::gui
