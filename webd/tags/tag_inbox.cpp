#include "webd/tags/tag_inbox.hpp"

#include "runtime/timer.hpp"
#include "signal/tag_inbox.hpp"
#include "webd/shell/console.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/tags/tag_offer_routes.hpp"
#include "webd/tags/tag_status.hpp"
#include "webd/shell/tokens.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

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

bool stale(const WebdState& state, std::uint64_t start_generation) {
  return state.tag_status->inbox_generation.load() != start_generation;
}

void set_inbox_up(const WebdState& state, bool up, std::optional<std::vector<std::string>> caps = std::nullopt) {
  auto& status = *state.tag_status;
  std::lock_guard lock(status.mu);
  status.fields.inbox_up = up;
  if (caps) status.fields.server_caps = std::move(*caps);
}

// Takes the staged offer `id` out; none when this daemon does not hold it.
std::optional<StagedOffer> take_staged_offer(const WebdState& state, const std::string& id) {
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
  offer.tag_peer = tag::TagPeerTable::set_pending_tag_peer(state.tag_peers, offer.room, offer.peer_tag, offer.offer_id);
  auto registering = register_host_catalog(state.live, offer.transfer_id, offer.host);
  co_await std::move(registering);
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

// How one connection ended.
struct ConnectionEnd {
  enum class Kind { Failed, Lost, Stale } kind = Kind::Failed;
  std::string error;  // Failed
};

// Connects, subscribes and forwards events until the connection ends; the connection is gone
// when this returns.
asio::awaitable<ConnectionEnd> run_connection(const WebdState& state, const std::string& signal_url,
                                              std::uint64_t start_generation, const TagInboxOptions& options,
                                              SeenMessages& seen) {
  auto connecting = options.connect ? options.connect(signal_url, options.limits_wait)
                                    : signal::tag_inbox_connect(signal_url, options.limits_wait);
  auto inbox = co_await std::move(connecting);
  if (!inbox) co_return ConnectionEnd{ConnectionEnd::Kind::Failed, std::move(inbox.error())};
  set_inbox_up(state, true, inbox->limits.server_caps);
  (void)state.live->send(inbox_event(true, inbox->limits.server_caps));
  for (;;) {
    auto receiving = signal::tag_inbox_next(*inbox);
    auto event = co_await std::move(receiving);
    if (!event) co_return ConnectionEnd{ConnectionEnd::Kind::Lost, {}};
    if (stale(state, start_generation)) co_return ConnectionEnd{ConnectionEnd::Kind::Stale, {}};
    if (event->kind == "message" && !event->id.empty() && !seen.first(event->id)) continue;
    auto handling = handle_tag_event(state, std::move(*event), options.host_offer);
    WsTagEvent frame = co_await std::move(handling);
    (void)state.live->send(std::move(frame));
  }
}

}  // namespace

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

bool SeenMessages::first(const std::string& id) {
  if (!ids_.insert(id).second) return false;
  order_.push_back(id);
  if (order_.size() > kInboxSeenMessages) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

asio::awaitable<WsTagEvent> handle_tag_event(const WebdState& state, signal::TagEvent event,
                                             const OfferHosting& host_offer) {
  WsTagEvent out = browser_tag_event(event);
  if (event.kind == "offerAccepted" && !event.room.empty()) {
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
  std::size_t attempt = 0;
  SeenMessages seen;
  for (;;) {
    if (stale(state, start_generation)) co_return;
    auto running = run_connection(state, signal_url, start_generation, options, seen);
    const ConnectionEnd end = co_await std::move(running);
    switch (end.kind) {
      case ConnectionEnd::Kind::Stale: co_return;
      case ConnectionEnd::Kind::Lost: attempt = 0; break;  // subscribed: the pauses start again
      case ConnectionEnd::Kind::Failed:
        if (attempt == 0) say("[tag] inbox: " + end.error);
        break;
    }
    set_inbox_up(state, false);
    (void)state.live->send(inbox_event(false));
    co_await runtime::sleep_for(kInboxBackoff[attempt]);
    attempt = std::min(attempt + 1, kInboxBackoff.size() - 1);
  }
}

void install_tag_inbox(const WebdState& state, asio::any_io_executor ex, TagInboxOptions options) {
  auto& status = *state.tag_status;
  std::lock_guard lock(status.inbox_mu);
  status.start_inbox = [ex, options = std::move(options)](const WebdState& s, std::string url, std::uint64_t generation) {
    return runtime::spawn(ex, tag_inbox_task(s, std::move(url), generation, options));
  };
}

}  // namespace nilvo::webd
