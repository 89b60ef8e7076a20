/*
 * Connects the live inbox to the rest of the daemon. install_tag_inbox stores a starter in the tag
 * status; calling it spawns tag_inbox_task, which runs the live inbox and passes its reports to
 * report. That function updates the shared status and sends a frame to the pages, going through
 * handle_tag_event for tag events. An acceptance moves the staged offer out of the status map and
 * into hosting before its frame is sent. Status fields and staged offers are touched only under
 * the status mutex.
 */
#include "webd/tags/tag_inbox.hpp"

#include "webd/shell/console.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/tags/tag_offer_routes.hpp"
#include "webd/tags/tag_status.hpp"
#include "webd/shell/tokens.hpp"

#include <mutex>
#include <optional>
#include <variant>

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

WsTagEvent inbox_event(bool up, std::vector<std::string> caps = {}) {
  WsTagEvent e;
  e.event = "inbox";
  e.up = up;
  e.caps = std::move(caps);
  return e;
}

// Without caps the stored server_caps stay as they were: after an up report with one capability
// and then a down report, inbox_up is false and that capability is still listed.
void set_inbox_up(const WebdState& state, bool up, std::optional<std::vector<std::string>> caps = std::nullopt) {
  auto& status = *state.tag_status;
  std::lock_guard lock(status.mu);
  status.fields.inbox_up = up;
  if (caps) status.fields.server_caps = std::move(*caps);
}

// Takes the staged offer `id` out; none when this daemon does not hold it.
std::optional<StagedOffer> take_staged_offer(const WebdState& state, const std::string& id) {
  // Lookup and removal happen under one lock, so of two acceptances with the same id only one gets
  // the offer; the other gets nullopt and hosts nothing.
  auto& status = *state.tag_status;
  std::lock_guard lock(status.mu);
  auto it = status.fields.staged_offers.find(id);
  if (it == status.fields.staged_offers.end()) return std::nullopt;
  StagedOffer offer = std::move(it->second);
  status.fields.staged_offers.erase(it);
  return offer;
}

asio::awaitable<std::string> host_accepted_offer(const WebdState& state, const signal::TagEvent& event,
                                                 StagedOffer staged, const OfferHosting& host_offer) {
  AcceptedOffer offer{new_transfer_id(), event.id, event.room, std::move(staged.to), std::move(staged.host), {}};
  // The tag peer is entered before hosting starts, and its registration travels inside the offer,
  // so whoever hosts the room takes over its lifetime.
  offer.tag_peer = tag::TagPeerTable::set_pending_tag_peer(state.tag_peers, offer.room, offer.peer_tag, offer.offer_id);
  // The catalog is registered under the transfer id before the hosting begins, so the session
  // table knows it by the time a receiver can join.
  auto registering = register_host_catalog(state.live, offer.transfer_id, offer.host);
  co_await std::move(registering);
  // Copied now because the offer is moved away below, while the id is still needed as the result.
  std::string id = offer.transfer_id;
  if (host_offer) {
    auto hosting = host_offer(state, std::move(offer));
    co_await std::move(hosting);
  } else {
    auto hosting = host_staged_offer(state, offer.transfer_id, std::move(offer.offer_id), std::move(offer.room),
                                     std::move(offer.host), std::move(offer.tag_peer));
    co_await std::move(hosting);
  }
  co_return id;
}

// Turns one report of the live inbox into the daemon's status, line and frame.
asio::awaitable<bool> report(const WebdState& state, const OfferHosting& host_offer, tag::InboxReport what) {
  if (auto* up = std::get_if<tag::InboxUp>(&what)) {
    // The capabilities are copied into the status here, because the frame sent next takes the
    // original by move.
    set_inbox_up(state, true, up->caps);
    (void)state.live->send(inbox_event(true, std::move(up->caps)));
  } else if (auto* event = std::get_if<signal::TagEvent>(&what)) {
    auto handling = handle_tag_event(state, std::move(*event), host_offer);
    WsTagEvent frame = co_await std::move(handling);
    (void)state.live->send(std::move(frame));
  } else {
    const auto& down = std::get<tag::InboxDown>(what);
    if (!down.error.empty() && down.attempt == 0) say("[tag] inbox: " + down.error);  // the first failure of a run
    set_inbox_up(state, false);
    (void)state.live->send(inbox_event(false));
  }
  co_return true;
}

}  // namespace

// Leaves transfer_id unset; handle_tag_event fills it in when the event started a transfer.
WsTagEvent browser_tag_event(const signal::TagEvent& event) {
  WsTagEvent e;
  e.event = event.kind;
  e.id = event.id;
  e.from = event.from;
  for (const auto& f : event.files) e.files.push_back(TagFile{f.n, f.s});
  e.total_bytes = event.total_bytes;
  e.key = event.key;
  e.expires_at = event.expires_at;
  e.body = event.body;
  e.ts = event.ts;
  e.replay = event.replay;
  return e;
}

// The event is held by value, so it outlives the hosting call that refers to it across suspension
// points.
asio::awaitable<WsTagEvent> handle_tag_event(const WebdState& state, signal::TagEvent event,
                                             const OfferHosting& host_offer) {
  WsTagEvent out = browser_tag_event(event);
  if (event.kind == "offerAccepted" && !event.room.empty()) {
    // An acceptance of an offer that is not staged here is still forwarded, just without a
    // transfer id.
    if (auto staged = take_staged_offer(state, event.id)) {
      auto hosting = host_accepted_offer(state, event, std::move(*staged), host_offer);
      out.transfer_id = co_await std::move(hosting);
    }
  } else if (event.kind == "offerDeclined" || event.kind == "offerCanceled") {
    drop_staged_offer(state, event.id);
  }
  co_return out;
}

asio::awaitable<void> tag_inbox_task(WebdState state, std::string signal_url, std::uint64_t start_generation,
                                     TagInboxOptions options) {
  tag::LiveInbox run;
  run.signal_url = std::move(signal_url);
  // Compares with the generation given at the start: a task started at 4 stops being current once
  // the counter reads 5.
  run.current = [status = state.tag_status, start_generation] {
    return status->inbox_generation.load() == start_generation;
  };
  // The lambda owns copies of the state and the hosting function, and report refers to them, so
  // the lambda must live until the returned awaitable has finished.
  run.report = [state, host_offer = std::move(options.host_offer)](tag::InboxReport r) {
    return report(state, host_offer, std::move(r));
  };
  run.connect = std::move(options.connect);
  run.limits_wait = options.limits_wait;
  auto running = tag::live_inbox_task(std::move(run));
  co_await std::move(running);
}

void install_tag_inbox(const WebdState& state, asio::any_io_executor ex, TagInboxOptions options) {
  auto& status = *state.tag_status;
  std::lock_guard lock(status.inbox_mu);
  // The lambda stays installed and can be called repeatedly, so each start passes its own copy of
  // the options to the new task.
  status.start_inbox = [ex, options = std::move(options)](const WebdState& s, std::string url, std::uint64_t generation) {
    return runtime::spawn(ex, tag_inbox_task(s, std::move(url), generation, options));
  };
}

}  // namespace nilvo::webd
