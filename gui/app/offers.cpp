#include "gui/app/offers.hpp"

#include "gui/app/record.hpp"
#include "gui/app/frame_types.hpp"
#include "gui/app/i18n.hpp"

#include <algorithm>

namespace nilvo::gui {

bool offer_expired(std::int64_t expires_at, std::int64_t now_unix) {
  return expires_at >= 1 && now_unix > expires_at + kOfferExpiryGrace;
}

std::optional<std::chrono::milliseconds> expiry_wake(std::int64_t expires_at, std::int64_t now_unix) {
  if (expires_at < 1 || offer_expired(expires_at, now_unix)) return std::nullopt;
  const std::int64_t due = expires_at + kOfferExpiryGrace + 1 - now_unix;
  return std::chrono::seconds(std::clamp<std::int64_t>(due, 1, 3600));
}

namespace {

std::string tag_notice(std::string_view key, std::string_view tag) {
  return fill_placeholder(tr(key), "{tag}", "@" + std::string(tag));
}

std::int64_t unix_now(GuiApp& app) {
  const auto since = app.services.clock().wall_now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool start_session(GuiApp& app) { return app.sessions && app.sessions->start_gui_session(app); }

// An accepted offer waits for the user's Send or Receive after the transfer that runs: the
// notice that says so.
void wait_with_notice(GuiApp& app, std::string notice) {
  app.add_notice(notice);
  app.offer_wait = GuiApp::OfferWait{std::move(notice)};
}

// The waiting offer once the transfer that held it up is over. An incoming one is received by
// Receive, as its notice says: the code field, which still holds the code of that transfer, is
// emptied for it once (a code typed after that is the user's). Once the offer started or ended,
// its notice goes from the notices.
void settle_offer_wait(GuiApp& app, bool busy) {
  if (!app.offer_wait) return;
  if (!app.pending_room) {
    std::erase(app.notice_list, app.offer_wait->notice);
    app.offer_wait.reset();
    return;
  }
  if (busy || app.offer_wait->field_settled) return;
  app.offer_wait->field_settled = true;
  if (app.pending_room->incoming && !app.code_field.starts_with("t#")) app.code_field.clear();
}

// 1. A reset of the tag state, or no account: the offer records go.
void clear_offers(GuiApp& app, bool busy) {
  const bool cleared = std::exchange(app.tag_state.clear_offers, false);
  if (!cleared && app.tag_state.account_key) return;
  app.outgoing_offer.reset();
  app.pending_room.reset();
  app.offer_dialog_text.reset();
  app.offer_creating = false;
  if (!cleared) return;
  // The tag the send list was to be offered to belonged to the old account or service.
  app.transfer_views.offer_target.reset();
  app.transfer_views.offer_target_edited.reset();
  if (!busy) app.offer_context->set(std::nullopt);
}

// 2.
void take_create_result(GuiApp& app) {
  auto result = std::exchange(app.tag_state.create_outcome, std::nullopt);
  if (!result) return;
  app.offer_creating = false;
  if (*result) {
    app.outgoing_offer = std::move(**result);
    app.outgoing_offer->accepted = false;
  } else {
    app.add_notice(std::move(result->error()));
  }
}

// 3.
void expire_own_offer(GuiApp& app) {
  if (!app.outgoing_offer || app.outgoing_offer->accepted) return;
  if (!offer_expired(app.outgoing_offer->expires_at, unix_now(app))) return;
  app.add_notice(tag_notice("offer.expired", app.outgoing_offer->to));
  app.outgoing_offer.reset();
}

// 4.
void take_acceptances(GuiApp& app, bool busy) {
  auto events = std::exchange(app.tag_state.accepted_events, {});
  for (auto& event : events) {
    if (!app.outgoing_offer || event.offer_id != app.outgoing_offer->id || event.room.empty()) continue;
    if (app.pending_room && app.pending_room->incoming) {
      // An incoming offer's transfer waits to start: this one comes after it.
      app.tag_state.accepted_events.push_back(std::move(event));
      continue;
    }
    const std::string peer = event.tag.empty() ? app.outgoing_offer->to : event.tag;
    app.pending_room = PendingRoom{event.room, peer, event.offer_id, false};
    app.outgoing_offer->accepted = true;
    app.accepted_offer_armed = true;
    // The Send page shows the tag target, whose Send starts this acceptance's session.
    app.transfer_views.send_to_tag = true;
    if (busy) {
      wait_with_notice(app, tag_notice("offer.accepted_start", peer));
    } else {
      show_send_page(app);
      app.outgoing_offer.reset();
      (void)start_session(app);
    }
  }
}

// 5.
void take_ended(GuiApp& app) {
  for (const auto& id : std::exchange(app.tag_state.ended_offers, {})) {
    if (app.outgoing_offer && app.outgoing_offer->id == id) app.outgoing_offer.reset();
    if (app.pending_room && app.pending_room->offer_id == id) app.pending_room.reset();
  }
}

// 6.
void take_accept_result(GuiApp& app, bool busy) {
  auto result = std::exchange(app.tag_state.accept_outcome, std::nullopt);
  if (!result) return;
  if (!*result) {
    app.add_notice(std::move(result->error()));
    return;
  }
  if (app.pending_room && !app.pending_room->incoming) {
    app.add_notice(tag_notice("offer.send_ready_first", app.pending_room->peer_tag));
    return;
  }
  OfferAccepted& ok = **result;
  app.pending_room = PendingRoom{ok.room, ok.from, ok.offer_id, true};
  if (busy) {
    wait_with_notice(app, tag_notice("offer.accepted_ready", ok.from));
    return;
  }
  if (app.selected_tab != Page::Receive) {
    app.selected_tab = Page::Receive;
    app.pending_handoff.reset();
  }
  app.overlay_settings = app.overlay_activity = app.overlay_start = app.overlay_speedtest = app.overlay_contacts = false;
  app.code_field.clear();
  (void)start_session(app);
}

// 7. The receive of an accepted incoming offer takes the files offered: the acceptance was the
// user's choice of them. Each listed file is asked for as soon as it can be (its sender no longer
// hashes it); one the user paused, or one the destination could not take, is left as it is.
void download_accepted_offer(GuiApp& app) {
  if (app.session_role != static_cast<std::uint8_t>(Page::Receive) || !app.sessions) return;
  const auto context = app.offer_context->copy();
  if (!context || !context->incoming) return;
  agent::ReceiveViewStatePtr files;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    if (app.transfer_shared->value.phase != kPhaseRunning) return;
    files = app.transfer_shared->value.files;
  }
  if (!files) return;
  std::vector<std::uint64_t> wanted;
  {
    std::lock_guard lock(files->mutex);
    for (std::size_t i = 0; i < files->rows.size(); ++i) {
      const auto& row = files->rows[i];
      if (row.state == agent::ReceiveRowState::Listed && !row.pending && row.failure.empty()) wanted.push_back(i);
    }
  }
  // One request for all of them (the session's queue holds 64 requests, a folder more files).
  if (!wanted.empty() && app.sessions) (void)app.sessions->request_file_download(app, std::move(wanted));
}

}  // namespace

void file_offers_step(GuiApp& app, Frame& frame) {
  const bool busy = transfer_busy(*app.transfer_shared);
  clear_offers(app, busy);
  take_create_result(app);
  expire_own_offer(app);
  // The expiry comes with time, not with input: an idle window is woken for it.
  if (app.outgoing_offer && !app.outgoing_offer->accepted) {
    if (auto due = expiry_wake(app.outgoing_offer->expires_at, unix_now(app))) frame.output.request_repaint(*due);
  }
  take_acceptances(app, busy);
  take_ended(app);
  take_accept_result(app, busy);
  settle_offer_wait(app, busy);
  download_accepted_offer(app);
}

}  // namespace nilvo::gui
