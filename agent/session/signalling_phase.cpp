#include "agent/session/signalling_phase.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/say.hpp"
#include "agent/session/routes.hpp"
#include "nat/handshake.hpp"
#include "signal/send.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <variant>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

struct Announcement {
  bool timed_out = true;
  std::optional<std::string> phase;
  std::uint32_t epoch = 0;
  SasCommitBytes commit{};
  std::optional<signal::RouteOffer> offer;
};

// Waits for the sender's sasCommit until `deadline`; other events are held back (at most 256)
// and put back at the end of the queue afterwards.
asio::awaitable<Announcement> await_announcement(signal::SignalClient& client,
                                                 std::chrono::steady_clock::time_point deadline) {
  Announcement out;
  std::deque<signal::SignalEvent> held;
  for (;;) {
    const auto remaining = deadline - runtime::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) break;
    auto next = client.recv();
    auto got = co_await within(std::move(next), remaining);
    if (!got || !*got) break;
    signal::SignalEvent& ev = **got;
    if (auto* commit = std::get_if<signal::event::SasCommit>(&ev)) {
      out.timed_out = false;
      out.commit = commit->commit;
      if (commit->phase) {
        out.phase = commit->phase->phase;
        out.epoch = commit->phase->epoch;
      }
      out.offer = std::move(commit->offer);
      break;
    }
    if (std::holds_alternative<signal::event::PeerJoined>(ev) ||
        std::holds_alternative<signal::event::Bye>(ev)) {
      continue;
    }
    if (held.size() < kMaxHeldBackEvents) held.push_back(std::move(ev));
  }
  for (auto& ev : held) client.requeue_event(std::move(ev));
  co_return out;
}

// The ladder of a walk on this side's own timers against a sender that announces nothing: the
// rungs it takes, as it told them. A QUIC-only sender that takes both ICE and the relay falls
// back to the relay on the session of its ICE attempt, and so does this side's Ice rung.
Ladder own_timers_ladder(Ladder ladder, const std::optional<RouteMeeting>& meeting) {
  if (!meeting) return ladder;
  std::erase_if(ladder.rungs, [&](Rung r) { return !meeting->takes(r); });
  if (meeting->takes(Rung::Ice) && meeting->takes(Rung::WsRelay)) {
    ladder.ice_falls_back = true;
    std::erase(ladder.rungs, Rung::WsRelay);
  }
  return ladder;
}

}  // namespace

asio::awaitable<LinkResult> signalling_phase(
    std::string hub_url, std::string code, const LinkCert& cert, ConnConfig config, Ladder ladder,
    std::optional<Rung> first_rung, std::uint8_t role, LadderTimings timings) {
  using core::Failure;
  using core::FailureClass;
  if (role == 0) {
    auto walking = walk_ladder(std::nullopt, hub_url, code, cert, std::move(config), std::move(ladder),
                               role, true, first_rung, timings);
    co_return co_await std::move(walking);
  }
  const std::size_t max_attempts = 2 * ladder.rungs.size() + 1;
  std::size_t attempts = 0;
  Failure last_error{FailureClass::Unknown,
                     ladder.label + ": the peer never announced which transport phase it was attempting"};
  std::vector<RungOutcome> outcomes;
  for (;;) {
    if (attempts >= max_attempts) co_return std::unexpected(std::move(last_error));
    ++attempts;
    auto joining = join_room(hub_url, code, config, role);
    auto joined = co_await std::move(joining);
    // The hub's refusals are its words.
    if (!joined) co_return std::unexpected(Failure::from_words(std::move(joined.error())));
    const auto deadline = runtime::now() + timings.announce_wait;
    // An announced rung this side does not run is passed over on this connection: the sender
    // goes on to its next rung on a fresh join of its own, which this connection meets. A
    // sender that tells what it takes hears at once what this side takes, and goes straight to
    // a rung both take.
    std::optional<std::pair<std::string, std::uint32_t>> passed;
    std::optional<RouteMeeting> meeting;
    Announcement heard;
    for (;;) {
      auto waiting = await_announcement(joined->client, deadline);
      heard = co_await std::move(waiting);
      if (heard.timed_out) break;
      meeting.reset();
      if (heard.offer && ladder.offer) {
        meeting = meet_routes(*ladder.offer, *heard.offer, role);
        if (meeting->refusal) {
          co_await signal::part_with_route_offer(joined->client.sender(), *ladder.offer);
          co_return std::unexpected(Failure{FailureClass::Unknown, std::move(*meeting->refusal)});
        }
      }
      if (!heard.phase) break;
      const auto announced = std::make_pair(*heard.phase, heard.epoch);
      if (passed == announced) continue;  // said again to this join
      auto rung = rung_from_key(*heard.phase);
      std::optional<std::string> refusal;
      if (!rung) {
        refusal = fmt::format("{}: the peer is attempting a transport phase this build does not know ({})",
                              ladder.label, *heard.phase);
      } else if (std::find(ladder.rungs.begin(), ladder.rungs.end(), *rung) == ladder.rungs.end() ||
                 (meeting && !meeting->takes(*rung))) {
        refusal = fmt::format("{}: the peer is attempting a transport phase this side is not configured for ({})",
                              ladder.label, *heard.phase);
      }
      if (!refusal) break;
      passed = announced;
      if (meeting) {
        (void)signal::tell_route_offer(joined->client.sender(), *ladder.offer);
        say(fmt::format("[{}] the sender is trying {}, which this side does not take; waiting for its next route\n",
                        ladder.label, rung ? rung_display_name(*rung) : std::string_view(*heard.phase)));
      } else {
        say(fmt::format("[{}] {}\n", ladder.label, *refusal));
      }
      // The peer's phase key is in the text; its words do not class this side's refusal.
      last_error = {FailureClass::Unknown, std::move(*refusal)};
    }
    if (heard.timed_out) {
      // A wait that heard only rungs it passed over ends with why it passed them.
      if (!passed) {
        last_error = {FailureClass::Timeout, ladder.label + ": timed out waiting for the peer to announce its transport phase"};
      }
      continue;  // the connection is dropped with `joined`
    }
    if (!heard.phase) {
      say(fmt::format("[{}] the peer announces no transport phase (older build, or its transport "
                      "is forced) — walking the ladder on our own timers\n",
                      ladder.label));
      std::optional<FirstRoom> first;
      first.emplace(FirstRoom{std::move(*joined), heard.commit});
      auto walking = walk_ladder(std::move(first), hub_url, code, cert, std::move(config),
                                 own_timers_ladder(std::move(ladder), meeting), role, false, std::nullopt, timings);
      co_return co_await std::move(walking);
    }
    const Rung rung = *rung_from_key(*heard.phase);
    PhaseBlock phase;
    phase.peer_commit = heard.commit;
    phase.offer = ladder.offer;
    const auto start = runtime::now();
    auto running = run_rung(std::move(*joined), config, cert, ladder, rung, std::move(phase), role,
                            hub_url, timings);
    auto result = co_await std::move(running);
    const auto elapsed = runtime::now() - start;
    if (result) {
      outcomes.push_back(make_rung_outcome(rung, elapsed, ""));
      result->rung_outcomes = std::move(outcomes);
      co_return result;
    }
    if (result.error().cls == FailureClass::VersionMismatch || nat::is_route_refusal(result.error().text)) {
      co_return std::unexpected(std::move(result.error()));
    }
    outcomes.push_back(make_rung_outcome(rung, elapsed, result.error()));
    say(fmt::format("[{}] {} did not connect ({}); waiting for the peer's next phase…\n", ladder.label,
                    rung_display_name(rung), result.error().text));
    last_error = std::move(result.error());
    if (rung == Rung::WsRelay) co_return std::unexpected(std::move(last_error));
    co_await sleep_for(timings.pause);
  }
}

}  // namespace nilvo::agent
