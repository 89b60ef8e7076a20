/*
 * Serves the offer routes for both the sender and the recipient, and runs the tasks that follow an
 * acceptance. A created offer is staged in the tag status under the id the tag service gave it;
 * once accepted, host_staged_offer hosts it while offer_wait_task watches for completion. On the
 * receiving side accept_offer opens a join session, and offer_join_task follows it to its end.
 * Both sides finish through offer_complete. The session table links tasks, channels and progress
 * records by transfer id, and staged offers are read and changed under the tag status mutex.
 */
#include "webd/tags/tag_offer_routes.hpp"

#include "agent/base/conn_env.hpp"
#include "agent/base/settings.hpp"
#include "agent/send/send_list.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "settings/app_settings.hpp"
#include "tag/pins.hpp"
#include "webd/shell/console.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/transfers/host_session.hpp"
#include "webd/transfers/join_route.hpp"
#include "webd/transfers/join_session.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/transfers/picked_dest.hpp"
#include "webd/transfers/picked_guard.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/tags/tag_frame.hpp"
#include "webd/tags/tag_status.hpp"
#include "webd/shell/tokens.hpp"

#include <boost/asio/this_coro.hpp>


namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

using Json = nlohmann::json;
using StatePtr = std::shared_ptr<const WebdState>;

constexpr std::string_view kUnpickedOfferText = "refusing to offer a path not chosen via the file picker: ";
constexpr std::string_view kNoFilesText = "no files to offer";

struct OfferCreateReq {  // to: required; paths: empty when absent
  std::string to;
  std::vector<std::string> paths;
  // A body without "to" fails here, whereas one without "paths" passes and is turned away later by
  // create_offer with its own message.
  static core::JsonResult<OfferCreateReq> read(const core::JsonNode& v) {
    OfferCreateReq r;
    auto ok = core::read_struct(v, {"OfferCreateReq"},
                                {core::required_field("to", r.to), core::default_field("paths", r.paths)});
    if (!ok) return std::unexpected(ok.error());
    return r;
  }
};

struct OfferAcceptReq {  // both optional
  bool also_trust = false;
  std::string out_dir;
  // An empty object is a valid body: it means no added trust and the default download directory.
  static core::JsonResult<OfferAcceptReq> read(const core::JsonNode& v) {
    OfferAcceptReq r;
    auto ok = core::read_struct(v, {"OfferAcceptReq"},
                                {core::default_field("alsoTrust", r.also_trust), core::default_field("outDir", r.out_dir)});
    if (!ok) return std::unexpected(ok.error());
    return r;
  }
};

Json files_json(const std::vector<tag::OfferFile>& files) {
  // Starting from an explicit array makes an empty file list serialize as [] and not as null.
  Json list = Json::array();
  for (const auto& f : files) list.push_back({{"n", f.n}, {"s", f.s}});
  return list;
}

// --- listing ---------------------------------------------------------------------------------

asio::awaitable<net::Reply> list_offers(StatePtr state) {
  const auto client = request_tag_client(*state);
  auto listing = tag::tag_list_offers(client);
  auto offers = co_await std::move(listing);
  if (!offers) co_return tag_failure_reply(std::move(offers.error()));
  // Reading the pins file blocks, so it runs on the blocking pool. A file that cannot be loaded
  // counts as having no pins, which lists every sender as unverified instead of failing the
  // request.
  auto reading = runtime::run_blocking([] {
    auto loaded = tag::load_pins();
    return loaded ? std::move(*loaded) : tag::PinFile{};
  });
  const tag::PinFile pins = co_await std::move(reading);
  Json incoming = Json::array();
  for (const auto& o : offers->incoming) {
    const auto pin = pins.pins.find(tag::parse_tag(o.from));
    // Verified only for the key the sender presents now: a pin of another key is a changed key.
    const bool verified =
        pin != pins.pins.end() && pin->second.verified && o.from_key && pin->second.pubkey == *o.from_key;
    incoming.push_back({{"createdAt", o.created_at},
                        {"expiresAt", o.expires_at},
                        {"files", files_json(o.files)},
                        {"from", o.from},
                        {"fromKey", o.from_key ? Json(*o.from_key) : Json(nullptr)},
                        {"id", o.id},
                        {"isContact", o.is_contact},
                        {"totalBytes", o.total_bytes},
                        {"verified", verified}});
  }
  // Staged flags are collected in the order of the outgoing offers and matched by index below: for
  // offers a and b with only b staged, this holds false, true. The lock is thus held for the
  // lookups alone, not while the JSON is built.
  std::vector<bool> staged;
  {
    std::lock_guard lock(state->tag_status->mu);
    for (const auto& o : offers->outgoing) staged.push_back(state->tag_status->fields.staged_offers.contains(o.id));
  }
  Json outgoing = Json::array();
  for (std::size_t i = 0; i < offers->outgoing.size(); ++i) {
    const auto& o = offers->outgoing[i];
    outgoing.push_back({{"expiresAt", o.expires_at},
                        {"id", o.id},
                        {"staged", staged[i]},
                        {"state", o.state},
                        {"to", o.to},
                        {"totalBytes", o.total_bytes}});
  }
  co_return tag_ok_reply({{"incoming", std::move(incoming)}, {"ok", true}, {"outgoing", std::move(outgoing)}});
}

// --- creation --------------------------------------------------------------------------------

struct PreparedOffer {
  // These jobs are started only when the offer has files; create_offer drops them with the rest
  // when it refuses an empty one.
  std::vector<agent::HashJob> jobs;
  std::vector<std::string> notices;
  std::vector<tag::OfferFile> files;
  std::uint64_t total = 0;
};

// The walk of every path (a failed one is a notice), the plan's per-file limit, the file list.
PreparedOffer prepare_offer(agent::HostState& host, const std::vector<std::string>& paths) {
  PreparedOffer out;
  // The walk fills the host's catalog as well as returning jobs, so the file list below must be
  // read after it.
  auto walk = agent::walk_host_paths(host, paths, signal::session_cell_get());
  out.notices = agent::addition_notices(walk);
  out.jobs = std::move(walk.jobs);
  for (const auto& f : agent::catalog_file_list(host)) {
    // A negative size counts as 0, since the cast would otherwise turn it into a huge unsigned
    // number: sizes -1 and 500 give a total of 500.
    const std::uint64_t size = f.size < 0 ? 0 : static_cast<std::uint64_t>(f.size);
    // The relative path is preferred, so files of the same name in different folders stay
    // distinct; the bare name serves files that have none.
    out.files.push_back({f.rel_path.empty() ? f.name : f.rel_path, size});
    out.total += size;
  }
  return out;
}

// The separator goes in only once there is text before it: "a" and "b" with "; " give "a; b", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : std::string(sep)) + t;
  return out;
}

// The checks run from cheap to costly, and the tag service hears of the offer only after the paths
// are approved and walked. Nothing is staged unless the service accepts the offer.
asio::awaitable<net::Reply> create_offer(StatePtr state, net::RequestContext& ctx) {
  auto reading = read_json_body<OfferCreateReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  auto to = checked_tag(req->to);
  if (!to) co_return std::move(to.error());
  if (req->paths.empty()) co_return api_error_reply(kNoFilesText);
  // The picked-path check must come before the walk, because the walk is what reads the paths. The
  // lambda holds its own copies, as it runs on another thread.
  auto checking = runtime::run_blocking([state, paths = req->paths] { return require_picked_paths(*state->picked_paths, paths); });
  if (auto refused = co_await std::move(checking)) {
    co_return tag_json_reply(http::status::forbidden, {{"error", std::string(kUnpickedOfferText) + *refused}, {"ok", false}});
  }
  // The host state is shared by the walk, the detached hashing and the staged entry, so it stays
  // alive until the last of them lets go.
  auto host = agent::new_host_state();
  auto walking = runtime::run_blocking([host, paths = req->paths] { return prepare_offer(*host, paths); });
  PreparedOffer prepared = co_await std::move(walking);
  // If nothing could be listed, the walk's notices explain why and become the error text; without
  // notices the general message is used.
  if (prepared.files.empty()) {
    co_return tag_error_reply(prepared.notices.empty() ? std::string(kNoFilesText) : joined(prepared.notices, "; "));
  }
  // The hashing runs to its end whatever the tag service answers.
  runtime::spawn_detached(co_await asio::this_coro::executor, agent::hash_pending_files(host, std::move(prepared.jobs)));
  const auto client = request_tag_client(*state);
  auto registering = tag::tag_create_offer(client, *to, prepared.files, prepared.total);
  auto created = co_await std::move(registering);
  if (!created) co_return tag_failure_reply(std::move(created.error()));
  {
    // The id comes from the service's answer, so staging can only happen here. The lock covers
    // just the insertion and is not held across a co_await.
    std::lock_guard lock(state->tag_status->mu);
    state->tag_status->fields.staged_offers[created->offer_id] = StagedOffer{*to, host};
  }
  co_return tag_ok_reply({{"expiresAt", created->expires_at},
                          {"files", files_json(prepared.files)},
                          {"id", created->offer_id},
                          {"notices", std::move(prepared.notices)},
                          {"ok", true},
                          {"to", *to},
                          {"totalBytes", prepared.total}});
}

// --- the sender's side after an acceptance ----------------------------------------------------

// Polls the hosted transfer's progress record every 2 s; a receiver that took the whole
// catalog completes the offer. The record is kept once found (the table lets it go when the
// hosting ends).
asio::awaitable<void> offer_wait_task(StatePtr state, std::string transfer_id, std::string offer_id) {
  // The limit runs from the start of the watch, and it is checked after each sleep and before the
  // look at progress. A transfer not seen complete by then is left without a completion call.
  const auto deadline = runtime::now() + kOfferWaitLimit;
  agent::TransferProgressPtr progress;
  for (;;) {
    co_await runtime::sleep_for(kOfferWaitPoll);
    if (runtime::now() >= deadline) co_return;
    if (!progress) {
      auto looking = lookup_peer_speedtest(state->live, transfer_id);
      // The lookup can come back empty while the session has no record yet; it is then repeated on
      // the next round.
      progress = (co_await std::move(looking)).progress;
    }
    if (progress && progress->completed_transfers.load() > 0) break;
  }
  auto completing = offer_complete(state, std::move(offer_id));
  co_await std::move(completing);
}

// --- the recipient's side ---------------------------------------------------------------------

// Follows the transfer's events until its final one, and gives the transfer's progress record as
// the session table held it while the session ran (the table lets it go at the session's end).
asio::awaitable<agent::TransferProgressPtr> watch_progress(LivePtr live, runtime::BroadcastReceiver<WsEvent> events,
                                                           std::string transfer_id) {
  // Stays null if no event of this transfer ever led to a record, so the caller has to check it.
  agent::TransferProgressPtr progress;
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      if (next.error().kind == runtime::BroadcastError::closed) co_return progress;
      continue;  // fell behind: the held events follow
    }
    const auto* e = std::get_if<ProgressEvent>(&*next);
    // The stream carries events of every kind and for other transfers too; only progress events
    // with this transfer's id count.
    if (e == nullptr || e->transfer_id != transfer_id) continue;
    // The record is fetched at the first matching event and not at the final one, because by then
    // the table may have let it go. An empty result is tried again at the next event.
    if (!progress) {
      auto looking = lookup_peer_speedtest(live, transfer_id);
      progress = (co_await std::move(looking)).progress;
    }
    if (e->state == "disconnected" || e->state == "error") co_return progress;
  }
}

// Receives the accepted offer's files, then completes the offer at the tag service when a file
// was finished: a recipient who took only some of the files is done with the offer too.
asio::awaitable<void> offer_join_task(JoinInputs inputs, std::string offer_id,
                                      [[maybe_unused]] tag::TagPeerTable::Registration tag_peer) {
  // State and id are copied out because the inputs are moved into the join session below, while
  // both are needed afterwards. The tag peer registration is never read: as a coroutine parameter
  // it lives as long as this task, which keeps the room's peer entered.
  auto state = inputs.state;
  const std::string id = inputs.transfer_id;
  const auto ex = co_await asio::this_coro::executor;
  // The subscription is made while the arguments are evaluated, before the session starts, so the
  // watcher cannot miss the session's early events.
  auto watcher = runtime::spawn(ex, watch_progress(state->live, state->live->subscribe(), id));
  auto joining = run_join_session(std::move(inputs));
  co_await std::move(joining);
  // The session's final event is on its way to the watcher.
  auto finishing = runtime::within(watcher.join(), std::chrono::seconds(5));
  // The wait is bounded so that a final event that never reaches the watcher cannot keep this task
  // alive; after 5 seconds the watcher is aborted.
  auto joined = co_await std::move(finishing);
  if (!joined) watcher.abort();
  // The first test is for a wait that timed out, the second for a watcher that ended without a
  // result; neither leaves a record to judge by.
  if (!joined || !*joined) co_return;
  const agent::TransferProgressPtr& progress = **joined;
  if (!progress || progress->last_file_bytes.load() == 0) co_return;
  auto completing = offer_complete(state, std::move(offer_id));
  co_await std::move(completing);
}

// The acceptance proper, once the request has passed its checks.
asio::awaitable<net::Reply> accept_offer(StatePtr state, std::string offer_id, OfferAcceptReq req) {
  // The offers are listed first because the request carries only the id: the listing proves the
  // offer is open to this account and gives the sender's tag for the peer entry and the reply.
  const auto client = request_tag_client(*state);
  auto listing = tag::tag_list_offers(client);
  auto offers = co_await std::move(listing);
  if (!offers) co_return tag_failure_reply(std::move(offers.error()));
  const auto it = std::find_if(offers->incoming.begin(), offers->incoming.end(),
                               [&](const tag::IncomingOffer& o) { return o.id == offer_id; });
  // Uses the same reply as a not-found answer from the tag service, so the page sees one kind of
  // 404.
  if (it == offers->incoming.end()) co_return tag_failure_reply(tag::TagError::of(tag::TagError::Kind::NotFound));
  const std::string from = it->from;
  const std::string out_dir = trimmed_or_default(state->download_dir, req.out_dir);
  // The destination is checked before the acceptance is sent, so a refused directory leaves the
  // offer open and the user can pick another.
  auto checking = runtime::run_blocking([state, out_dir] { return require_picked_dest_dir(*state, out_dir); });
  if (auto picked = co_await std::move(checking); !picked) {
    co_return tag_json_reply(http::status::forbidden, {{"error", std::string(kUnpickedDestText) + picked.error()}, {"ok", false}});
  }
  auto accepting = tag::tag_accept_offer(client, offer_id, req.also_trust);
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return tag_failure_reply(std::move(accepted.error()));
  // The room is known only from the acceptance, and its tag peer has to be entered before the join
  // session connects to that room.
  auto tag_peer = tag::TagPeerTable::set_pending_tag_peer(state->tag_peers, accepted->room, from, offer_id);
  const std::string id = new_transfer_id();
  // The command and stop channels are opened under the transfer id before the session exists,
  // since their receiving ends are part of its inputs.
  auto opening = open_join_channels(state->live, id);
  auto channels = co_await std::move(opening);
  JoinInputs inputs{id,      state->signal_url, accepted->room,              offer_session_options(),
                    out_dir, state,             std::move(channels.commands), std::move(channels.stops)};
  auto task = runtime::spawn(co_await asio::this_coro::executor, offer_join_task(std::move(inputs), offer_id, std::move(tag_peer)));
  // The task handle is given to the session table under the same id, and the reply waits for that,
  // so the page gets an id the table already knows.
  auto registering_task = register_task(state->live, id, std::move(task));
  co_await std::move(registering_task);
  co_return tag_ok_reply({{"from", from}, {"ok", true}, {"senderOnline", accepted->sender_online}, {"transferId", id}});
}

// The id, the body, the CSRF check, then the acceptance.
asio::awaitable<net::Reply> tag_offers_accept_handler(StatePtr state, net::RequestContext& ctx) {
  auto segment = tag_path_param(ctx, "id");
  if (!segment) co_return std::move(segment.error());
  auto reading = read_json_body<OfferAcceptReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  auto accepting = accept_offer(std::move(state), std::move(*segment), std::move(*req));
  co_return co_await std::move(accepting);
}

// decline and cancel: the id, the CSRF check, then the one request.
template <bool Cancel>
asio::awaitable<net::Reply> answer_offer(StatePtr state, net::RequestContext& ctx) {
  // Neither request has a body to read, so the path and the CSRF token are the only checks made
  // here before the tag service is asked.
  auto segment = tag_path_param(ctx, "id");
  if (!segment) co_return std::move(segment.error());
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  // The local copy goes first, so a cancelled offer can no longer be hosted from here even if the
  // call to the tag service then fails.
  if constexpr (Cancel) drop_staged_offer(*state, *segment);
  const auto client = request_tag_client(*state);
  auto sending = Cancel ? tag::tag_cancel_offer(client, *segment) : tag::tag_decline_offer(client, *segment);
  auto sent = co_await std::move(sending);
  if (!sent) co_return tag_failure_reply(std::move(sent.error()));
  co_return tag_ok_reply({{"ok", true}});
}

asio::awaitable<net::Reply> tag_offers_decline_handler(StatePtr state, net::RequestContext& ctx) {
  return answer_offer<false>(std::move(state), ctx);
}

asio::awaitable<net::Reply> offer_cancel_handler(StatePtr state, net::RequestContext& ctx) {
  return answer_offer<true>(std::move(state), ctx);
}

}  // namespace

// Used by both the hosting and the joining side, so they run with the same rules. Settings are
// loaded on each call, so a change applies to the next transfer and not to a running one; a switch
// left unset counts as off.
agent::ConnConfig offer_session_options() {
  const auto settings = settings::load_settings_with_defaults();
  agent::ConnConfig config;
  config.relay = settings.relay.value_or(false);
  config.no_fallback = settings.no_fallback.value_or(false);
  config.force_turn = settings.force_turn.value_or(false);
  config.turn_servers = agent::turn_config_from_env();
  config.peer_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kOfferPeerWait);
  return config;
}

asio::awaitable<void> offer_complete(std::shared_ptr<const WebdState> state, std::string offer_id) {
  const auto client = request_tag_client(*state);
  auto sending = tag::tag_complete_offer(client, std::move(offer_id));
  auto sent = co_await std::move(sending);
  // A failure is only printed: the files have already been transferred, no request is waiting for
  // an answer, and the call is not repeated.
  if (!sent) say("[tag] offer_complete failed: " + sent.error().text());
}

void drop_staged_offer(const WebdState& state, const std::string& offer_id) {
  // Declared before the lock so that it is destroyed after it: the host state, which may be the
  // last reference to a whole catalog, is then released with the mutex already free. An unknown id
  // changes nothing.
  std::optional<StagedOffer> dropped;
  std::lock_guard lock(state.tag_status->mu);
  auto it = state.tag_status->fields.staged_offers.find(offer_id);
  if (it == state.tag_status->fields.staged_offers.end()) return;
  dropped = std::move(it->second);
  state.tag_status->fields.staged_offers.erase(it);
}

asio::awaitable<void> host_staged_offer(const WebdState& state, std::string transfer_id, std::string offer_id,
                                        std::string room, agent::HostStatePtr host,
                                        tag::TagPeerTable::Registration tag_peer) {
  // The caller's state is only a reference, while the watch started below outlives this call, so
  // it gets a shared copy of its own.
  const auto shared = std::make_shared<const WebdState>(state);
  const auto ex = co_await asio::this_coro::executor;
  // The transfer id is copied here because the registration and the watch still need it; its last
  // use, further down, moves it.
  HostLoopArgs args{transfer_id, state.signal_url, std::move(room), offer_session_options(), state.live, std::move(host),
                    agent::host_compress_setting("", "")};
  // Wrapping the loop ties the tag peer registration to it, so the entry lasts as long as the room
  // is hosted.
  auto task = runtime::spawn(ex, tag::holding_tag_peer(std::move(tag_peer), run_hosted_loop(std::move(args))));
  auto registering = register_task(state.live, transfer_id, std::move(task));
  co_await std::move(registering);
  // Started after the registration because it finds the progress record by transfer id. It runs
  // detached, so this function returns while the transfer goes on.
  runtime::spawn_detached(ex, offer_wait_task(shared, std::move(transfer_id), std::move(offer_id)));
}

namespace {

// GET offers: the list; POST offers: a new offer.
asio::awaitable<net::Reply> tag_offers_handler(StatePtr state, net::RequestContext& ctx) {
  // Not a coroutine itself: it hands back the awaitable of the chosen function. Only GET and POST
  // are registered with it, so anything but GET is a creation.
  if (ctx.request.method() == http::verb::get) return list_offers(std::move(state));
  return create_offer(std::move(state), ctx);
}

}  // namespace

// Each handler lambda keeps its own shared pointer to the state, which therefore lives as long as
// the routes do. The two routes whose handlers read a JSON body are marked with BodyKind::Json;
// decline and cancel are not, since they take none.
void add_tag_offer_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  routes.add(http::verb::get, "/api/tag/offers", {[state](net::RequestContext& ctx) { return tag_offers_handler(state, ctx); }});
  routes.add(post, "/api/tag/offers", {[state](net::RequestContext& ctx) { return tag_offers_handler(state, ctx); },
                                            BodyKind::Json});
  routes.add(post, "/api/tag/offers/{id}/accept", {
      [state](net::RequestContext& ctx) { return tag_offers_accept_handler(state, ctx); }, BodyKind::Json});
  routes.add(post, "/api/tag/offers/{id}/decline", {
      [state](net::RequestContext& ctx) { return tag_offers_decline_handler(state, ctx); }});
  routes.add(post, "/api/tag/offers/{id}/cancel", {[state](net::RequestContext& ctx) { return offer_cancel_handler(state, ctx); }});
}

}  // namespace nilvo::webd
