/*
 * Carries a SAS question from the engine's prompt to a yes or no. ask_page first tries the stored
 * pin; failing that, it enters the question in PendingSas, sends it to the pages and waits on a
 * oneshot whose sender sits in that table. The confirm route, running for another request, takes
 * the sender out and passes the page's answer through it, which resumes ask_page. One mutex guards
 * the table, and whoever takes an entry out owns its sender, so a question is answered at most
 * once.
 */
#include "webd/transfers/sas_confirm.hpp"

#include "runtime/timer.hpp"
#include "webd/shell/console.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/shell/tokens.hpp"

#include <algorithm>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

struct ConfirmSasReq {
  std::string confirm_id;
  bool accept = false;
  static core::JsonResult<ConfirmSasReq> read(const core::JsonNode& v) {
    ConfirmSasReq r;
    // Both fields are required, so a body without "accept" is an error and not a rejection.
    auto ok = core::read_struct(v, {"ConfirmSasReq"},
                                {core::required_field("confirmId", r.confirm_id), core::required_field("accept", r.accept)});
    if (!ok) return std::unexpected(ok.error());
    return r;
  }
};

// Pins the key (tag::pin_key). A failure changes nothing for the transfer but is told: a line
// on standard error and a "pin" tag event with the error for the page.
asio::awaitable<void> pin_key(std::shared_ptr<LiveSessions> live, std::string peer_tag, std::string key) {
  // peer_tag is not moved here because the failure event below still names it.
  auto pinning = tag::pin_key(peer_tag, std::move(key));
  auto pinned = co_await std::move(pinning);
  if (pinned) co_return;
  say("nilvod: " + pinned.error());
  WsTagEvent event;
  event.event = "pin";
  event.from = std::move(peer_tag);
  event.error = std::move(pinned.error());
  (void)live->send(WsEvent(std::move(event)));
}

// Withdraws the question when its wait ends in any way (answered, timed out, its session
// cancelled or its link closed while it waited) and tells every page, so open dialogs close.
struct Withdraw {
  std::shared_ptr<PendingSas> pending;
  std::shared_ptr<LiveSessions> live;
  std::string id;
  std::string role;
  ~Withdraw() {
    // An answered question has already left the table and this does nothing. Otherwise the removal
    // comes before the frame, so a page that connects after the frame is not replayed a question
    // that is over.
    pending->remove(id);
    // An exception leaving a destructor would end the process, so a failed send stops here.
    try {
      (void)live->send(WsEvent(sas_withdrawn_event(id, role)));
    } catch (const std::exception&) {
      // no page learns it; a reload no longer replays the question
    }
  }
};

// Gives true when the pin or the page confirms the peer, and false on a rejection, a timeout or a
// lost sender. The parameters are taken by value so that the coroutine keeps them alive while it
// is suspended.
asio::awaitable<bool> ask_page(agent::SasPrompt prompt, std::shared_ptr<LiveSessions> live,
                               std::shared_ptr<PendingSas> pending, std::shared_ptr<tag::TagPeerTable> tag_peers) {
  const auto tag = tag::tag_room_peer(*tag_peers, prompt.code);
  auto check = tag::PinCheck::Unknown;
  if (tag) {
    auto looking = tag::stored_pin(tag->peer_tag);
    const tag::StoredPin stored = co_await std::move(looking);
    check = tag::check_peer_key(prompt.peer_identity, stored);
  }
  // Outside a tag room check is still Unknown. The block reads tag and peer_identity without
  // testing them, so it relies on confirmed_by_pin turning down Unknown and a peer that sent no
  // key.
  if (tag::confirmed_by_pin(check, agent::sas_policy_demands(prompt.peer_requires_verify))) {
    auto pinning = pin_key(live, tag->peer_tag, *prompt.peer_identity);
    co_await std::move(pinning);
    tag_peers->mark_pin_confirmed(prompt.code);
    co_return true;
  }

  const std::string id = new_transfer_id();  // SAS questions are numbered like transfers
  auto [answer_tx, answer_rx] = runtime::oneshot<bool>();
  ProgressEvent event = sas_confirm_event(prompt, id, tag, check);
  // Entered before the frame goes out, so that even the quickest answer finds its entry. The table
  // gets a copy of the event, since the original is still to be sent.
  pending->add(id, std::move(answer_tx), event);
  bool confirmed = false;
  {
    // Copies event.role before the event is moved into the send. The scope ends ahead of the
    // pinning below, so the pages close their dialogs without waiting for the pins file.
    Withdraw withdraw{pending, live, id, event.role};
    live->send(WsEvent(std::move(event)));
    auto waiting = runtime::within(answer_rx.recv(), kSasAnswerWait);
    const auto answer = co_await std::move(waiting);
    // Three things must hold: the wait did not run out, a value was sent, and that value is true.
    confirmed = answer && *answer && **answer;
  }
  // Only a peer with both a tag and a key can be pinned. A failed pinning leaves the result at
  // true.
  if (confirmed && tag && prompt.peer_identity) {
    auto pinning = pin_key(live, tag->peer_tag, *prompt.peer_identity);
    co_await std::move(pinning);
  }
  co_return confirmed;
}

}  // namespace

void PendingSas::add(const std::string& id, runtime::OneshotSender<bool> answer, ProgressEvent prompt) {
  // Declared before the lock, so it is destroyed after the unlock: dropping a sender ends its
  // waiter's wait, and that should not happen with mu_ held.
  std::optional<runtime::OneshotSender<bool>> replaced;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    replaced.emplace(std::move(it->second.answer));
    entries_.erase(it);
  }
  entries_.emplace(id, Entry{next_order_++, std::move(answer), std::move(prompt)});
}

bool PendingSas::answer(const std::string& id, bool accept) {
  // Carries the sender out of the locked block, so the send runs without mu_. With the entry
  // erased, a second page answering the same question gets false.
  std::optional<runtime::OneshotSender<bool>> taken;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    taken.emplace(std::move(it->second.answer));
    entries_.erase(it);
  }
  (void)taken->send(accept);  // a waiter already gone drops it
  return true;
}

void PendingSas::remove(const std::string& id) {
  // Outlives the lock for the same reason as in add.
  std::optional<runtime::OneshotSender<bool>> taken;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  taken.emplace(std::move(it->second.answer));
  entries_.erase(it);
}

// The map is sorted by id, not by age, so the entry numbers restore the order. If "b" was added
// first (0) and "a" second (1), the map yields a, b and the sort gives b, a. Only the copying is
// done under the lock.
std::vector<ProgressEvent> PendingSas::prompts() const {
  std::vector<std::pair<std::uint64_t, ProgressEvent>> ordered;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : entries_) ordered.emplace_back(entry.order, entry.prompt);
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProgressEvent> out;
  out.reserve(ordered.size());
  for (auto& [order, prompt] : ordered) out.push_back(std::move(prompt));
  return out;
}

std::size_t PendingSas::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

ProgressEvent sas_confirm_event(const agent::SasPrompt& prompt, const std::string& confirm_id,
                                const std::optional<tag::PendingTagPeer>& tag, tag::PinCheck check) {
  ProgressEvent e;
  e.transfer_id = confirm_id;
  e.role = std::string(agent::sas_role_label(prompt.role));
  e.state = "sasConfirm";
  e.sas = prompt.sas;
  e.confirm_id = confirm_id;
  e.relay_limited = prompt.relayed;
  // Without a tag the three flags keep their defaults. With one, at most one of them is set, and
  // other results, Unknown among them, set none.
  if (tag) {
    e.peer_tag = tag->peer_tag;
    e.first_time = check == tag::PinCheck::NoPin;
    e.key_changed = check == tag::PinCheck::Changed;
    e.key_missing = check == tag::PinCheck::Missing;
  }
  return e;
}

ProgressEvent sas_withdrawn_event(const std::string& confirm_id, const std::string& role) {
  ProgressEvent e;
  e.transfer_id = confirm_id;
  e.role = role;
  e.state = std::string(kSasWithdrawnState);
  e.confirm_id = confirm_id;
  return e;
}

// Captures the shared pointers and not the state, so the handler does not depend on the reference
// staying valid.
agent::SasConfirmHandler webd_sas_prompt(const WebdState& state) {
  return [live = state.live, pending = state.pending_sas, tag_peers = state.tag_peers](agent::SasPrompt prompt) {
    return ask_page(std::move(prompt), live, pending, tag_peers);
  };
}

void install_sas_confirmation(const WebdState& state) {
  agent::set_sas_confirm_handler(webd_sas_prompt(state));
  state.live->set_pending_prompts([pending = state.pending_sas] { return pending->prompts(); });
}

namespace {

asio::awaitable<net::Reply> confirm_sas_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<ConfirmSasReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  // Also the reply to an answer that comes after the timeout or after another page's answer.
  if (!state->pending_sas->answer(req->confirm_id, req->accept)) {
    co_return net::text_reply(http::status::not_found, kNoPendingSasText);
  }
  co_return net::empty_reply(http::status::ok);
}

}  // namespace

void add_sas_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::post, "/api/confirm-sas", {
      [state](net::RequestContext& ctx) { return confirm_sas_handler(state, ctx); },
      BodyKind::Json});
}

}  // namespace nilvo::webd
