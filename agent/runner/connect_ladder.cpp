#include "agent/runner/connect_ladder.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/room.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/session/connect.hpp"
#include "transport/https_link.hpp"
#include "transport/live_links.hpp"
#include "transport/quic/connection.hpp"

#include "runtime/clock.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace nilvo::agent {

namespace asio = boost::asio;

std::string fingerprint_changed_error(std::string_view pinned, std::string_view got) {
  std::string s = "peer fingerprint changed on reconnect (expected ";
  s += pinned;
  s += ", got ";
  s += got;
  s += ") — aborting for safety";
  return s;
}

asio::awaitable<ConnectResult> connect_with_route_policy(ConnConfig config, std::string hub_url,
                                                         std::string code, const LinkCert& cert,
                                                         std::uint8_t role,
                                                         std::optional<LastRoute> hint,
                                                         std::optional<std::string> pinned) {
  auto session = co_await connect_session(std::move(config), std::move(hub_url), std::move(code),
                                          cert, hint, role);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The session is open: its row is buffered now, so a session then refused (a changed peer
  // here, the security code by the attempt loop) leaves one too.
  ledger_record_connect(*session);
  if (pinned && *pinned != session->peer_fingerprint) {
    core::Failure err{core::FailureClass::FingerprintChanged, fingerprint_changed_error(*pinned, session->peer_fingerprint)};
    if (session->link) {
      // The peer that came back as another program hears why it is refused, and what it takes.
      session->link->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kIdentityChangedReason.data()),
                                                             kIdentityChangedReason.size()));
    }
    co_return std::unexpected(std::move(err));
  }
  co_return std::move(*session);
}

Connected connected_event(const SessionLink& link, bool reconnected) {
  Connected c;
  c.sas = link.sas;
  c.transport = link.transport >= 2 ? 2 : 1;
  c.relayed = link.relayed;
  c.reconnected = reconnected;
  if (link.ipv6 < 2) c.ipv6 = link.ipv6 == 1;
  c.lan = link.lan;
  return c;
}

Connector route_policy_connector(std::string hub_url, std::string code, LinkCert cert,
                                 std::uint8_t role) {
  auto shared_cert = std::make_shared<LinkCert>(std::move(cert));
  return [hub_url = std::move(hub_url), code = std::move(code), shared_cert, role](
             ConnConfig config, std::optional<LastRoute> hint,
             std::optional<std::string> pinned) -> asio::awaitable<ConnectResult> {
    co_return co_await connect_with_route_policy(std::move(config), hub_url, code, *shared_cert,
                                                 role, hint, std::move(pinned));
  };
}

namespace {

void emit(const ReconnectInputs& in, ConnectionEvent ev) {
  if (in.events) in.events(ev);
}

// The peer closed the link with the words of a receiver that pinned another program.
bool refused_as_another_program(const SessionLink& session, std::string_view error) {
  const auto reason = peer_close_reason(session);
  return (reason && *reason == kIdentityChangedReason) || error.find(kIdentityChangedReason) != std::string_view::npos;
}

void close_link(SessionLink& link, std::string_view reason) {
  if (!link.link) return;
  link.link->close(0, std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

}  // namespace

std::optional<std::string> peer_stopped_text(const SessionLink& session) {
  const auto reason = peer_close_reason(session);
  if (!reason || !transport::is_stopped_reason(*reason)) return std::nullopt;
  return transport::peer_stopped_error(*reason);
}

bool peer_vanished(const SessionLink& session, core::FailureClass failed) {
  if (auto conn = session.link ? transport::quic_connection(*session.link) : nullptr) {
    const auto reason = conn->close_reason();
    return reason && reason->kind == transport::quic::CloseReason::Kind::TimedOut;
  }
  return failed == core::FailureClass::Timeout;
}

std::optional<std::chrono::steady_clock::time_point> peer_missing_since(const SessionLink& session,
                                                                        std::chrono::steady_clock::time_point now) {
  if (!session.link) return std::nullopt;
  // The link's instants are the steady clock's, `now` is the runtime's: only the distance
  // crosses over.
  std::optional<std::chrono::steady_clock::duration> silent;
  if (auto conn = transport::quic_connection(*session.link)) {
    silent = conn->heard_ago();
  } else if (auto https = dynamic_cast<const transport::HttpsLink*>(session.link.get())) {
    // Its last bytes, or the TCP liveness check's limit when they are older: a link that ends
    // by that check heard the peer's acknowledgements until then, one that ends by a close or a
    // reset heard it at its end.
    silent = std::min<std::chrono::steady_clock::duration>(https->heard_ago(), transport::kTcpPeerSilenceLimit);
  }
  if (!silent) return std::nullopt;
  return now - std::min(*silent, now.time_since_epoch());
}

std::chrono::steady_clock::time_point window_end(std::chrono::steady_clock::time_point now,
                                                 std::chrono::milliseconds wait) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return wait >= room ? std::chrono::steady_clock::time_point::max() : now + wait;
}

bool peer_wait_spent(std::string_view error, std::optional<std::chrono::steady_clock::time_point> window_end,
                     std::chrono::steady_clock::time_point now) {
  if (error == kPeerWaitTimedOut) return true;
  return window_end && now >= *window_end;
}

RetryPolicy outage_policy(const RetryPolicy& policy, const ConnConfig& config, bool had_link) {
  RetryPolicy p = policy;
  // A peer that was there and went away is waited for as long as the room waits for a peer
  // (--wait), not for every attempt the policy allows.
  if (had_link && p.budget.count() == 0 && config.peer_wait) p.budget = *config.peer_wait;
  return p;
}

namespace {

// One attempt's connection. A reconnect gets no further than the end of the wait for the peer,
// which counts from when the peer was last heard: a peer that is met again but never gives a
// link (its program stuck) does not hold the transfer past it.
asio::awaitable<ConnectResult> connect_within_wait(const ReconnectInputs& in, std::optional<LastRoute> hint,
                                                   const std::optional<std::string>& pin,
                                                   std::optional<std::chrono::steady_clock::time_point> end) {
  auto connecting = in.connect(in.config, std::move(hint), pin);
  if (!pin || !end || *end == std::chrono::steady_clock::time_point::max()) co_return co_await std::move(connecting);
  auto got = co_await runtime::within(std::move(connecting), *end - runtime::now());
  if (!got) co_return std::unexpected(core::Failure{core::FailureClass::Timeout, std::string(kPeerWaitTimedOut)});
  co_return std::move(*got);
}

// How long the attempt loop of a stopping program waits for the signal to end it.
constexpr std::chrono::seconds kStoppingHold{10};

// Whether attempts reached the hub: the room join says so as it enters the room.
struct HubReach {
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  // The last attempt's dial failure while no attempt since has entered the room.
  std::optional<std::string> unreached;

  void watch(ConnConfig& config) {
    auto before = std::move(config.in_room);
    config.in_room = [entered = entered, before = std::move(before)] {
      entered->store(true);
      if (before) before();
    };
  }
  void attempt_starts() { entered->store(false); }
  void attempt_failed(const std::string& error) {
    if (entered->load()) {
      unreached.reset();
    } else if (error.starts_with("signal dial")) {
      unreached = error;
    }
  }
  // A wait that ran out while the hub was never reached is told as the hub that did not answer,
  // with what it answered, not as a peer that did not come.
  core::Failure final_error(core::Failure error, std::chrono::milliseconds wait) const {
    if (!unreached || error.text != kPeerWaitTimedOut) return error;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return {core::FailureClass::Signal,
            "the hub could not be reached in the " + std::to_string(secs) + " s wait: " + *unreached};
  }
};

}  // namespace

asio::awaitable<AttemptResult> run_reconnecting(ReconnectInputs in, AttemptBody body) {
  using core::Failure;
  using core::FailureClass;
  const auto refused = [](std::string text) { return std::unexpected(Failure{FailureClass::SasRejected, std::move(text)}); };
  if (!in.config.peer_wait) in.config.peer_wait = in.default_wait;
  // The wait bounds the time the peer is missing over all attempts, not each attempt.
  auto window = std::make_shared<PeerWaitWindow>();
  in.config.peer_window = window;
  std::uint32_t attempt = 0;
  // Until the first link the wait bounds all attempts together, from the first one on: a peer
  // that keeps coming to the room but with which no route comes up is as missing as one that
  // never comes, and is not tried again once the wait has run out.
  const auto started = runtime::now();
  bool linked = false;
  std::optional<std::string> pin;
  std::optional<LastRoute> hint;
  std::optional<std::chrono::steady_clock::time_point> outage_start;
  RetryPolicy policy = in.policy;
  HubReach hub;
  hub.watch(in.config);
  // Each refusal the hub gives while this side waits is told once.
  auto told = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  in.config.refused = [told, sink = in.events, before = std::move(in.config.refused)](const std::string& reason) {
    if (before) before(reason);
    {
      std::lock_guard lock(told->first);
      if (!told->second.insert(reason).second) return;
    }
    if (sink) sink(HubRefused{reason});
  };

  for (;;) {
    ++attempt;
    hub.attempt_starts();
    window->open(window_end(linked ? runtime::now() : started, *in.config.peer_wait));
    Connecting connecting{attempt};
    if (const auto end = window->end(); end && *end != std::chrono::steady_clock::time_point::max()) {
      connecting.wait_left = std::chrono::ceil<std::chrono::milliseconds>(std::max(*end, runtime::now()) - runtime::now());
    }
    emit(in, connecting);
    std::optional<LastRoute> this_hint = std::exchange(hint, std::nullopt);
    Failure error;
    std::optional<std::chrono::steady_clock::time_point> missing_since;
    bool vanished = false;
    auto session = co_await connect_within_wait(in, this_hint, pin, window->end());
    if (session) {
      window->peer_met();
      linked = true;
      outage_start.reset();
      if (session->peer_mobile && policy == kCommandRetryPolicy) policy = kMobileRetryPolicy;
      if (session->peer_mobile && policy.budget.count() != 0 &&
          (!in.config.peer_wait || *in.config.peer_wait < policy.budget)) {
        in.config.peer_wait = policy.budget;
      }
      emit(in, connected_event(*session, pin.has_value()));
      // A peer that went away while the codes were compared is a lost link like any other: the
      // next attempt meets it again and asks again.
      AttemptResult done;
      if (!pin) done = co_await sas_gate(*session, in.code, in.role == 1);
      if (!done && done.error().cls == FailureClass::SasRejected) co_return refused(std::move(done.error().text));
      if (done) {
        pin = session->peer_fingerprint;
        const LastRoute used = session->last_route();
        if (!this_hint || !(*this_hint == used)) hint = used;
        if (in.progress) progress_reset(*in.progress);
        done = co_await body(*session);
        if (done) {
          if (auto reason = peer_close_reason(*session); reason && transport::is_stopped_reason(*reason)) {
            emit(in, PeerEnded{std::move(*reason)});
          }
          co_return AttemptResult{};
        }
      }
      // A peer that refused the security code after this side passed the gate (its user said
      // the codes differ) ends the transfer with that, whatever the session read of the close.
      if (peer_refused_code(*session)) co_return refused(peer_refused_code_error(in.role == 1));
      // A peer whose program was stopped is not coming back: its own words end the transfer
      // (in the QUIC close, or, over HTTPS, said on the control stream).
      if (auto stopped = peer_stopped_text(*session)) co_return std::unexpected(Failure{FailureClass::PeerError, std::move(*stopped)});
      if (transport::is_peer_stopped_error(done.error().text))
        co_return std::unexpected(Failure{FailureClass::PeerError, std::move(done.error().text)});
      // A receiver that was in this transfer with this side's program before it started again
      // refused it as another program: it ends its receive, and takes this one on a new join,
      // whose link passes the security code gate again. The sender waits for that join (the wait
      // for the peer bounds it), without the pin of the link it was refused on.
      if (in.role == 0 && refused_as_another_program(*session, done.error().text)) {
        pin.reset();
        done = std::unexpected(Failure{FailureClass::PeerGone, std::string(kRefusedAsAnotherProgram)});
      }
      missing_since = peer_missing_since(*session, runtime::now());
      vanished = peer_vanished(*session, done.error().cls);
      close_link(*session, "transfer failed");
      error = std::move(done.error());
    } else {
      if (is_peer_refused_code_error(session.error().text)) co_return refused(peer_refused_code_error(in.role == 1));
      error = std::move(session.error());
    }

    // A failure once this program has begun to stop (SIGINT, SIGTERM) is its own stop closing
    // the link, not a lost connection: nothing is told or retried, and the signal ends the
    // process in a moment (stop_signals.hpp). Should it not, the failure ends the transfer.
    if (transport::live_links_stopped()) {
      co_await sleep_for(kStoppingHold);
      co_return std::unexpected(std::move(error));
    }
    const auto now = runtime::now();
    // The peer went missing when it was last heard, not when its loss was noticed: the wait for
    // it, and the outage, count from then.
    if (session) window->open(window_end(missing_since.value_or(now), *in.config.peer_wait));
    if (!outage_start) outage_start = missing_since.value_or(now);
    hub.attempt_failed(error.text);
    const auto unlinked_end = linked ? std::nullopt : std::optional(window_end(started, *in.config.peer_wait));
    if (peer_wait_spent(error.text, window->end(), now) || (unlinked_end && now >= *unlinked_end)) {
      co_return std::unexpected(hub.final_error(std::move(error), *in.config.peer_wait));
    }
    auto delay = retry_decision(outage_policy(policy, in.config, pin.has_value()), error.cls, attempt,
                                now - *outage_start, jitter_random());
    if (!delay) co_return std::unexpected(hub.final_error(std::move(error), *in.config.peer_wait));
    // No pause past the end of the wait: the next attempt then meets the peer or ends.
    for (auto end : {window->end(), unlinked_end}) {
      if (end) delay = std::min(*delay, std::chrono::ceil<std::chrono::milliseconds>(*end - now));
    }
    ConnectionLost lost{error.text, *delay, attempt};
    lost.peer_vanished = vanished;
    if (vanished && missing_since) lost.heard_ago = std::chrono::ceil<std::chrono::milliseconds>(now - *missing_since);
    emit(in, lost);
    co_await sleep_for(*delay);
  }
}

}  // namespace nilvo::agent
