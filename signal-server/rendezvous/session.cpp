#include "signal-server/rendezvous/session.hpp"

#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time_budget.hpp"
#include "runtime/timer.hpp"
#include "net/conn_limits.hpp"
#include "signal-server/hub_auth.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/hub_log.hpp"
#include "signal-server/rendezvous/hub_payloads.hpp"
#include "signal-server/rendezvous/impairment.hpp"
#include "signal-server/rendezvous/outbox.hpp"
#include "signal-server/rendezvous/registry.hpp"
#include "signal-server/rendezvous/session_frames.hpp"
#include "signal-server/rendezvous/turn_credentials.hpp"
#include "signal-server/version_policy.hpp"
#include "signal/offer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

#include <cstdio>

namespace nilvo::signal_server {

namespace asio = boost::asio;
using signal::MsgType;
using signal::Role;
using Clock = std::chrono::steady_clock;

std::vector<std::string> server_caps(bool tags_configured) {
  if (!tags_configured) return {};
  return {"tag", "chat"};
}

std::optional<std::string> forward_offer(const signal::Envelope& envelope, Role role) {
  if (!envelope.payload) return std::nullopt;
  auto offer = signal::decode_offer_payload(*envelope.payload);
  if (!offer) return std::nullopt;
  auto key = core::base64_decode(offer->epk);
  if (!key || key->size() != 32) return std::nullopt;
  (*key)[0] ^= 0x01;
  offer->epk = core::base64_encode(*key);
  signal::Envelope out{envelope.type, envelope.code, role, signal::offer_payload(*offer)};
  auto text = signal::encode_envelope(out);
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace {

using Incoming = std::expected<net::WsMessage, boost::system::error_code>;

struct Session {
  HubHandle hub;  // first: outlives the members that refer to the state
  SessionAdmission adm;
  std::uint64_t id = 0;
  SessionOutbox outbox;
  // Where it runs: under serve_hub a lane of the admission budget until it joins.
  asio::any_io_executor ex;
  std::shared_ptr<JoinDeadline> join;
  JoinlessSessions::Entry joinless;  // until it joins
  GroupSessions::Entry group;        // its place among its address group's sessions
  std::weak_ptr<ConnectionSlot> slot;
  std::optional<std::string> code;
  std::optional<Role> role;
  bool allow_fanout = false;
  double control_tokens = kControlBurst;
  Clock::time_point control_refilled_at = runtime::now();
  RelayGate relay_gate;
  std::uint64_t impair_rng = 1;
  Clock::time_point started_at = runtime::now();
  Clock::time_point token_checked_at = runtime::now();
  // The buffers this session reads messages into, given back by its peer's writer.
  std::shared_ptr<FramePool> frames = std::make_shared<FramePool>();
  PeerRoute route;  // to the peer, kept while the room's members stay the same
};

// The session joined a room or subscribed to tag events: it is no longer join-less.
void note_joined(Session& s) {
  s.join->met = true;
  s.joinless.leave();
  // A client's session from here on, served at full speed (admission_budget.hpp).
  runtime::leave_budget(s.ex);
}

// A client admitted in grace, below the policy's minimum: its registry entry says so.
void mark_below_minimum(HubState& hub, std::uint64_t id) {
  std::lock_guard lock(hub.live_lock);
  auto it = hub.live_sessions.find(id);
  if (it != hub.live_sessions.end()) it->second.below_minimum = true;
}

Role other(Role r) { return r == Role::Sender ? Role::Receiver : Role::Sender; }

// The next message, read into a buffer of the session's pool.
asio::awaitable<Incoming> read_message(net::WebSocketConn& ws, FramePool& frames) {
  std::string buffer = frames.take();
  auto reading = ws.read_into(buffer);
  auto binary = co_await std::move(reading);
  if (!binary) co_return std::unexpected(binary.error());
  co_return net::WsMessage{*binary, std::move(buffer)};
}

asio::awaitable<void> read_pump(std::shared_ptr<net::WebSocketConn> ws, std::shared_ptr<FramePool> frames,
                                runtime::Sender<Incoming> tx) {
  for (;;) {
    auto reading = read_message(*ws, *frames);
    auto msg = co_await std::move(reading);
    bool failed = !msg.has_value();
    auto sending = tx.send(std::move(msg));
    auto sent = co_await std::move(sending);
    if (failed || !sent) co_return;
  }
}

bool charge_control(Session& s) {
  auto now = runtime::now();
  double elapsed = now > s.control_refilled_at ? std::chrono::duration<double>(now - s.control_refilled_at).count() : 0.0;
  s.control_tokens = std::min(kControlBurst, s.control_tokens + elapsed * kControlRate);
  s.control_refilled_at = now;
  if (s.control_tokens < 1.0) return false;
  s.control_tokens -= 1.0;
  return true;
}

// The sign-in checks of one tick. True: the session ends.
asio::awaitable<bool> on_tick(Session& s) {
  if (!s.hub->verifier->require_auth()) co_return false;
  auto now = runtime::now();
  if (now - s.started_at >= std::chrono::hours(12)) {
    s.outbox.put_text(error_frame("", "session expired \u2014 reconnect"));
    co_return true;
  }
  if (now - s.token_checked_at >= std::chrono::minutes(15)) {
    bool ok = false;
    if (s.adm.bearer_token) {
      auto verifying = s.hub->verifier->verify(*s.adm.bearer_token);
      auto claims = co_await std::move(verifying);
      ok = claims && !claims->sub.empty();
    }
    if (!ok) {
      s.outbox.put_text(error_frame("", "session expired \u2014 re-authenticate"));
      co_return true;
    }
    s.token_checked_at = runtime::now();
  }
  co_return false;
}

auto envelope_text(MsgType type, const std::string& code, nlohmann::json payload) {
  return signal::encode_envelope(signal::Envelope{type, code, std::nullopt, std::move(payload)});
}

void send_envelope(Session& s, MsgType type, const std::string& code, nlohmann::json payload) {
  if (auto text = envelope_text(type, code, std::move(payload))) s.outbox.put_text(std::move(*text));
}

// The messages a member placed in its room gets first: its TURN credentials, and its limits
// under a version policy.
std::vector<std::string> placed_notices(Session& s, const std::string& code, const std::string& platform) {
  auto& hub = *s.hub;
  std::vector<std::string> out;
  const auto add = [&](MsgType type, nlohmann::json payload) {
    if (auto text = envelope_text(type, code, std::move(payload))) out.push_back(std::move(*text));
  };
  if (auto turn = turn_settings_from_env()) {
    auto cred = turn_hmac_credential(turn->secret, turn->ttl, unix_now());
    add(MsgType::Turn, signal::turn_payload(signal::TurnConfig{turn->urls, cred.username, cred.credential}));
  }
  if (hub.version_gate) {
    if (auto limits = hub.version_gate->limits_for(platform)) {
      if (s.adm.plan) {
        limits->plan = *s.adm.plan;
        limits->max_bytes = plan_max_bytes(*s.adm.plan);
      }
      if (limits->update_url.empty()) limits->update_url = std::string(kBuiltinUpdateUrl);
      limits->server_caps = server_caps(hub.tags != nullptr);
      add(MsgType::Limits, signal::encode_limits(*limits));
    }
  }
  return out;
}

// The join. True: the session ends.
asio::awaitable<bool> on_join(Session& s, const signal::Envelope& env, std::string_view text) {
  auto& hub = *s.hub;
  if (s.code) {
    s.outbox.put_text(error_frame(env.code, "already joined"));
    co_return true;
  }
  if (env.code.size() > 128) {
    s.outbox.put_text(error_frame("", "code too long"));
    co_return true;
  }
  if (!env.role) co_return false;
  const Role role = *env.role;
  if (!code_attempt_check(hub, s.adm.client_addr, env.code)) {
    s.outbox.put_text(error_frame(env.code, "too many different codes attempted \u2014 slow down"));
    co_return true;
  }
  if (env.code.size() >= 2 && env.code.starts_with("t#") && hub.tags) {
    bool ok = false;
    if (s.adm.user_sub) {
      auto authorizing = hub.tags->authorize_room(*s.adm.user_sub, role, env.code);
      ok = co_await std::move(authorizing);
    }
    if (!ok) {
      s.outbox.put_text(error_frame(env.code, "tag room not authorized"));
      co_return true;
    }
  }
  signal::Join join;
  join.allow_fanout = false;
  if (auto root = core::parse_json_strict(text)) {
    if (auto j = decode_join_payload(envelope_payload(*root))) join = std::move(*j);
  }
  s.allow_fanout = join.allow_fanout;
  record_client_info(hub, s.id, join.app_version, join.platform, join.sig_rev, join.wire_rev, unix_now());

  if (hub.version_gate) {
    auto verdict = hub.version_gate->evaluate(join.app_version, join.platform,
                                              static_cast<std::int64_t>(unix_now()));
    if (verdict && verdict->kind == PolicyVerdict::Kind::Refuse && verdict->refusal) {
      const auto& refusal = *verdict->refusal;
      auto label = refusal_label(refusal.reason);
      count_refusal(hub, label);
      record_policy_rejection(hub, s.id, label, unix_now());
      s.outbox.put_text(signal::encode_signal_error(env.code, refusal.message, refusal.min_app,
                                                    refusal.update_url));
      co_return true;
    }
    if (verdict && verdict->kind == PolicyVerdict::Kind::Grace) mark_below_minimum(hub, s.id);
  }

  // The TURN credentials and the limits go on the outbox as the member is placed, under the
  // rooms' lock: a peer that pairs with it at once cannot tell it of the pairing first (a member
  // that heard of its peer before it had its TURN servers connected without them).
  auto entering = enter_room(hub, env.code, role, s.allow_fanout, s.outbox, placed_notices(s, env.code, join.platform));
  auto placed = co_await std::move(entering);
  if (placed.kind == EnterResult::Kind::InUse) {
    hub_log(runtime::EventLevel::notice, "[hub] refused " + std::string(signal::role_name(role)) + " on session " + std::to_string(s.id) +
                                       ": code already in use (1-to-many off)");
    s.outbox.put_text(error_frame(env.code, "this code is already in use"));
    co_return true;
  }
  if (placed.kind == EnterResult::Kind::Assigned) {
    s.outbox.put_text(assign_frame(env.code, placed.sub_room));
    co_return true;
  }
  s.code = env.code;
  s.role = role;
  note_joined(s);
  record_room_join(hub, s.id, env.code, role, unix_now());

  s.impair_rng = next_impair_seed();

  if (placed.paired) {
    bool moved = false;
    if (role == Role::Sender && s.allow_fanout) {
      auto moving = move_waiting_receiver(hub, env.code, s.outbox);
      moved = co_await std::move(moving);
    }
    if (!moved) {
      auto announcing = announce_pairing(hub, env.code);
      co_await std::move(announcing);
    }
  }
  co_return false;
}

// Relayed data on the session's kept route, without a wait: true when it went (or was dropped
// as a delivery drops it). False: the route is stale, or the relay is impaired (tests).
bool relay_now(Session& s, OutFrame& frame) {
  frame.pool = s.frames;
  return !impairment_active(s.hub->config) && deliver_on_route(s.route, frame);
}

asio::awaitable<void> relay(Session& s, OutFrame frame) {
  frame.pool = s.frames;
  if (impairment_active(s.hub->config)) {
    auto delivery = deliver_impaired(s.hub, *s.code, other(*s.role), std::move(frame), s.impair_rng);
    co_await std::move(delivery);
  } else {
    auto delivery = deliver_by_route(*s.hub, *s.code, other(*s.role), s.route, std::move(frame));
    co_await std::move(delivery);
  }
}

asio::awaitable<void> forward(Session& s, std::string text) {
  auto delivery = deliver_by_route(*s.hub, *s.code, other(*s.role), s.route, OutFrame::text(std::move(text)));
  co_await std::move(delivery);
}

// One text message. True: the session ends.
asio::awaitable<bool> on_text(Session& s, std::string text) {
  auto& hub = *s.hub;
  if (!charge_control(s)) co_return false;
  auto env = signal::decode_envelope(text);
  if (!env) {
    hub.bad_messages.fetch_add(1);
    co_return false;
  }
  const bool joined = s.code.has_value();
  switch (env->type) {
    case MsgType::Join: {
      auto joining = on_join(s, *env, text);
      co_return co_await std::move(joining);
    }
    case MsgType::Offer:
    case MsgType::Answer: {
      if (!joined) co_return false;
      if (auto offer = signal::decode_offer(*env)) {
        record_transport_intent(hub, s.id, offer->transport == "https" ? "https-intent" : "quic-intent",
                                unix_now());
      }
      if (hub.config.reencode_offers) {
        if (auto re = forward_offer(*env, *s.role)) text = std::move(*re);
      }
      auto forwarding = forward(s, std::move(text));
      co_await std::move(forwarding);
      co_return false;
    }
    case MsgType::Candidate:
    case MsgType::Fingerprint:
    case MsgType::SasCommit: {
      if (!joined) co_return false;
      auto forwarding = forward(s, std::move(text));
      co_await std::move(forwarding);
      co_return false;
    }
    case MsgType::Bye: {
      if (joined) {
        auto forwarding = forward(s, std::move(text));
        co_await std::move(forwarding);
      }
      co_return true;
    }
    case MsgType::RelayData: {
      if (!joined) co_return false;
      if (!relay_data_gate(hub, *s.code, s.id, text.size(), s.relay_gate, s.outbox)) co_return false;
      s.control_tokens = std::min(kControlBurst, s.control_tokens + 1.0);
      auto frame = OutFrame::text(std::move(text));
      if (relay_now(s, frame)) co_return false;
      auto relaying = relay(s, std::move(frame));
      co_await std::move(relaying);
      co_return false;
    }
    case MsgType::Stats: {
      if (auto root = core::parse_json_strict(text)) {
        if (auto st = decode_stats_payload(envelope_payload(*root))) {
          note_session_activity(hub, s.id, st->transport, st->bytes, st->rungs, unix_now());
        }
      }
      co_return false;
    }
    case MsgType::TagSub: {
      if (!s.adm.user_sub) {
        s.outbox.put_text(error_frame("", "tag requires sign-in"));
        co_return false;
      }
      if (!hub.tags) co_return false;
      auto subscribing = subscribe_tag_events(hub, *s.adm.user_sub, s.outbox);
      co_await std::move(subscribing);
      note_joined(s);  // a session kept open for the user's tag events
      auto replaying = hub.tags->replay(*s.adm.user_sub);
      auto events = co_await std::move(replaying);
      // The backlog waits for room in the outbox: these rows count as delivered once replayed,
      // and a dropped one would be lost for good.
      for (auto& e : events) {
        auto sending = s.outbox.send(OutFrame::text(std::move(e)));
        if (!co_await std::move(sending)) break;
      }
      co_return false;
    }
    default:
      co_return false;  // messages only the hub sends
  }
}

asio::awaitable<void> wait_for_writer(runtime::Task<void>& writer) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
  auto joining = writer.join();
  auto timing = timer.async_wait(asio::use_awaitable);
  co_await (std::move(joining) || std::move(timing));
}

// Messages, and with sign-in required the ticks, until the session ends.
asio::awaitable<void> run_session(Session& s, const std::shared_ptr<net::WebSocketConn>& ws) {
  auto& hub = *s.hub;
  // With sign-in required a tick runs beside the reads, so a pump task reads ahead into a
  // channel. Otherwise the loop reads itself: when the session ends no read is pending, and the
  // writer's closing handshake reads the client's close reply undisturbed.
  const bool ticking = hub.verifier->require_auth();
  auto [in_tx, in_rx] = runtime::channel<Incoming>(1);
  auto ex = co_await asio::this_coro::executor;
  if (ticking) runtime::spawn(ex, read_pump(ws, s.frames, std::move(in_tx)));
  else in_tx.reset();
  auto next_tick = runtime::now();
  bool end = false;
  while (!end) {
    std::optional<Incoming> incoming;
    if (ticking) {
      // The next message or the tick, whichever comes first; a due tick goes first, so a busy
      // relay does not hold it back. No task per wait: this runs once per relayed datagram.
      bool tick_due = runtime::now() >= next_tick;
      if (!tick_due) {
        auto waiting = in_rx.ready_until(next_tick);
        tick_due = !co_await std::move(waiting);
      }
      if (tick_due) {
        next_tick = std::max(next_tick + std::chrono::seconds(60), runtime::now());
        auto ticking_now = on_tick(s);
        end = co_await std::move(ticking_now);
        continue;
      }
      if (auto got = in_rx.try_recv()) incoming = std::move(*got);
    } else {
      auto reading = read_message(*ws, *s.frames);
      incoming = co_await std::move(reading);
    }
    // The pump ended, or the read failed: a close, an error, the end of the stream, or the
    // writer closed the session (its join deadline, or its place given to a newcomer).
    if (!incoming || !*incoming) break;
    net::WsMessage& msg = **incoming;
    if (msg.binary) {
      if (!s.code) continue;
      if (!relay_data_gate(hub, *s.code, s.id, msg.data.size(), s.relay_gate, s.outbox)) continue;
      auto frame = OutFrame::binary(std::move(msg.data));
      if (relay_now(s, frame)) continue;
      auto relaying = relay(s, std::move(frame));
      co_await std::move(relaying);
      continue;
    }
    auto handling = on_text(s, std::move(msg.data));
    end = co_await std::move(handling);
  }
  in_rx.close();
}

// Leaving the room and the tag subscribers, the registry entry (and its history row). The
// connection slot goes with the guard.
asio::awaitable<void> leave_hub(Session& s) {
  auto& hub = *s.hub;
  s.joinless.leave();
  s.group.leave();
  if (s.code && s.role) {
    auto leaving = leave_room(hub, *s.code, *s.role, s.outbox);
    co_await std::move(leaving);
  }
  if (s.adm.user_sub) {
    auto unsubscribing = unsubscribe_tag_events(hub, *s.adm.user_sub, s.outbox);
    co_await std::move(unsubscribing);
  }
  remove_session(hub, s.id, unix_now());
  s.outbox.reset();
}

// The session's end: it leaves the hub, then its writer ends.
asio::awaitable<void> end_session(Session& s, runtime::Task<void>& writer) {
  auto leaving = leave_hub(s);
  co_await std::move(leaving);
  auto waiting = wait_for_writer(writer);
  co_await std::move(waiting);
}

// The session opens: its outbox, its registry entry and place among the join-less, and a
// signed-in session's connect-time limits. The outbox's reading end, for the writer.
runtime::Receiver<OutFrame> open_session(Session& s, const ConnectionGuard& guard) {
  auto& hub = *s.hub;
  auto [outbox, out_rx] = SessionOutbox::create();
  s.outbox = std::move(outbox);
  s.id = next_session_id();
  const auto deadline = std::chrono::seconds(std::max<std::uint64_t>(1, hub.config.join_deadline_secs));
  s.join = std::make_shared<JoinDeadline>(runtime::now() + deadline);
  s.slot = guard.slot();
  s.joinless = hub.joinless.enter(s.id, s.outbox, s.slot);
  s.group = hub.groups.enter(net::address_group(s.adm.client_addr), s.id, s.outbox, s.slot);

  LiveSessionEntry entry;
  entry.id = s.id;
  entry.ip = s.adm.client_addr.to_string();
  entry.plan = s.adm.plan.value_or("unknown");
  entry.country = s.adm.country;
  entry.city = s.adm.city;
  entry.user_sub = s.adm.user_sub;
  entry.username = s.adm.username;
  entry.connected_at = entry.last_seen = unix_now();
  register_session(hub, std::move(entry));

  if (s.adm.user_sub && s.adm.plan) {
    signal::Limits limits;
    limits.plan = *s.adm.plan;
    limits.max_bytes = plan_max_bytes(*s.adm.plan);
    limits.server_caps = server_caps(hub.tags != nullptr);
    send_envelope(s, MsgType::Limits, "", signal::encode_limits(limits));
  }
  return std::move(out_rx);
}

// What ended a socket's wait before its first use.
struct FirstUse {
  bool used = false;              // its peer sent something, or the hub has a frame for it
  std::optional<OutFrame> first;  // that frame, taken from the outbox
};

// A socket opened where its upgrade was served (it has a home elsewhere) waits there, reading
// nothing, until its peer sends something, the hub has a frame for it (its limits, the busy frame
// of a newcomer taking its place), its peer goes or its join deadline passes: a socket that
// upgrades and never joins costs the sessions' threads nothing.
asio::awaitable<FirstUse> wait_for_first_use(Session& s, net::WebSocketConn& ws, runtime::Receiver<OutFrame>& out_rx) {
  // A client's join is often there already: no wait to set up.
  if (ws.peer_sent()) co_return FirstUse{.used = true, .first = std::nullopt};
  auto waiting = runtime::select(runtime::on_await(ws.wait_readable()), runtime::on_recv(out_rx),
                                 runtime::on_deadline(s.join->at));
  auto r = co_await std::move(waiting);
  FirstUse use;
  use.used = (r.index() == 0 && std::get<0>(r)) || r.index() == 1;
  if (r.index() == 1) use.first = std::move(std::get<1>(r));
  co_return use;
}

// Messages until the session ends, with its writer beside it (which ends it if it has not joined
// in time), on the coroutine's executor.
asio::awaitable<void> serve_session(Session& s, std::shared_ptr<net::WebSocketConn> ws, runtime::Receiver<OutFrame> out_rx,
                                    std::optional<OutFrame> first) {
  const auto ex = co_await asio::this_coro::executor;
  s.ex = ex;
  auto writer = runtime::spawn(ex, hub_ws_writer(std::move(out_rx), ws, s.join, std::move(first)));
  auto running = run_session(s, ws);
  co_await std::move(running);
  auto ending = end_session(s, writer);
  co_await std::move(ending);
}

}  // namespace

asio::awaitable<void> signal_session_loop(std::shared_ptr<net::WebSocketConn> ws, SessionAdmission adm) {
  HubHandle hub = adm.hub;
  auto guard = admit_connection(hub, adm.client_addr);
  if (!guard) {
    auto writing = ws->write(false, busy_frame());
    co_await std::move(writing);
    // Refused at once: the descriptor goes within the grace even if the client never answers.
    auto closing = ws->close_within(kCloseReplyGrace);
    co_await std::move(closing);
    co_return;
  }
  Session s;
  s.hub = hub;
  s.adm = std::move(adm);
  auto out_rx = open_session(s, *guard);
  std::optional<OutFrame> first;
  if (ws->has_home()) {
    auto waiting = wait_for_first_use(s, *ws, out_rx);
    auto use = co_await std::move(waiting);
    if (!use.used) {
      // Join-less at its deadline (or gone), never used: closed where it waited, as its writer
      // would close it, without a writer or a read of its own.
      s.joinless.leave();
      out_rx.close();
      auto closing = ws->close_within(kCloseReplyGrace);
      co_await std::move(closing);
      auto leaving = leave_hub(s);
      co_await std::move(leaving);
      co_return;
    }
    first = std::move(use.first);
    auto moved = ws->move_home();
    if (moved) {
      // In use: served at its home from here on (the sessions' threads).
      auto serving = asio::co_spawn(moved->home,
                                    serve_session(s, std::shared_ptr<net::WebSocketConn>(std::move(moved->conn)),
                                                  std::move(out_rx), std::move(first)),
                                    asio::use_awaitable);
      co_await std::move(serving);
      co_return;
    }
  }
  auto serving = serve_session(s, ws, std::move(out_rx), std::move(first));
  co_await std::move(serving);
}

}  // namespace nilvo::signal_server
