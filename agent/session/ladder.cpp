#include "agent/session/ladder.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/say.hpp"
#include "agent/base/settings.hpp"
#include "agent/session/routes.hpp"
#include "nat/handshake.hpp"
#include "runtime/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// A rung failure that another transport cannot cure: a version mismatch, or the peer refusing
// the security code (it closes the link the moment its user says no, which can reach us while
// our dial is still finishing).
// So does a peer whose transport is forced to the other one.
// So do settings of the two sides that leave no route open to both.
bool ends_the_walk_on_any_rung(const core::Failure& failed) {
  return failed.cls == core::FailureClass::VersionMismatch || failed.cls == core::FailureClass::SasRejected ||
         nat::is_route_refusal(failed.text);
}

// The rungs after position `done` that the peer, as it told, takes; the others are dropped.
void keep_what_the_peer_takes(std::vector<Rung>& order, std::size_t done, const RouteMeeting& meeting) {
  order.erase(std::remove_if(order.begin() + static_cast<std::ptrdiff_t>(done), order.end(),
                             [&](Rung r) { return !meeting.takes(r); }),
              order.end());
}

// A room that cannot be joined for a reason no retry mends (a refused code, a bad hub URL, a
// hub that never answers) fails every later rung the same way: the walk ends with it. So does a
// join that waited the whole wait without the peer: another rung would only wait again.
// A hub that could not be dialed at all (refused, unreachable, not answering) is the same hub
// for every rung: the walk ends with it at once, and the caller's own retry takes over (the
// user hears that the hub cannot be reached at once, not after every rung has failed alike).
bool ends_the_walk(const core::Failure& join_failed) {
  return join_failed.text == kPeerWaitTimedOut || !join_failed.transient() || join_failed.text.starts_with("signal dial");
}

}  // namespace

asio::awaitable<LinkResult> run_rung(JoinedRoom joined, ConnConfig config,
                                                                  const LinkCert& cert,
                                                                  const Ladder& ladder, Rung rung,
                                                                  PhaseBlock phase, std::uint8_t role,
                                                                  std::string hub_url,
                                                                  LadderTimings timings) {
  if (rung == Rung::Ice || rung == Rung::WsRelay) {
    config.relay = rung == Rung::WsRelay;
    config.no_fallback = rung == Rung::Ice && (!ladder.ice_falls_back || config.off_relays);
    auto connecting = quic_connect(std::move(joined), std::move(config), cert, std::move(phase), role,
                                   timings.quic);
    co_return core::classed_by_words(co_await std::move(connecting));
  }
  HttpsSessionArgs args;
  args.room_code = joined.room;
  args.hub_url = std::move(hub_url);
  if (rung == Rung::HttpsDirect) args.interfaces = ladder.interfaces;
  args.phase = std::move(phase);
  args.receiver = role != 0;
  args.relay = rung == Rung::HttpsRelay;
  args.mobile = config.mobile;
  args.transport_forced = config.transport == TransportKind::Https;
  auto session = https_session(std::move(joined.client), std::move(args), cert, timings.https);
  if (!ladder.https_budget) co_return core::classed_by_words(co_await std::move(session));
  auto got = co_await within(std::move(session), *ladder.https_budget);
  if (!got) {
    co_return std::unexpected(
        core::Failure{core::FailureClass::Timeout, fmt::format("{} timed out", rung_display_name(rung))});
  }
  co_return core::classed_by_words(std::move(*got));
}

std::vector<Rung> walk_order(const Ladder& ladder, std::optional<Rung> first, bool announce) {
  std::vector<Rung> order = ladder.rungs;
  if (!announce || !first || *first == Rung::WsRelay) return order;
  if (!reconnect_promotes_first_rung()) return order;
  const auto n = static_cast<std::size_t>(
      std::count_if(order.begin(), order.end(), [](Rung r) { return r != Rung::WsRelay; }));
  auto it = std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(n, order.size())), *first);
  if (it == order.begin() + static_cast<std::ptrdiff_t>(std::min(n, order.size()))) return order;
  std::rotate(order.begin(), it, it + 1);
  return order;
}

asio::awaitable<LinkResult> walk_ladder(
    std::optional<FirstRoom> joined, std::string hub_url, std::string code, const LinkCert& cert,
    ConnConfig config, Ladder ladder, std::uint8_t role, bool announce,
    std::optional<Rung> first_rung, LadderTimings timings) {
  std::vector<Rung> order = walk_order(ladder, first_rung, announce);
  auto heard = std::make_shared<HeardRoutes>();
  if (!order.empty() && !ladder.rungs.empty() && order.front() != ladder.rungs.front()) {
    say(fmt::format("[{}] reconnecting: trying {} first (the path the last connection was on)\n",
                    ladder.label, rung_display_name(order.front())));
  }
  core::Failure last_error{core::FailureClass::Unknown, ladder.label + ": no fallback path connected"};
  std::vector<RungOutcome> outcomes;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Rung rung = order[i];
    if (i > 0) co_await sleep_for(timings.pause);
    const auto start = runtime::now();
    PhaseBlock phase;
    if (announce) {
      phase.phase = std::string(rung_key(rung));
      phase.epoch = static_cast<std::uint32_t>(i + 1);
    }
    phase.offer = ladder.offer;
    if (ladder.offer) phase.judge = rung_judge(*ladder.offer, rung, role, heard);
    std::optional<JoinedRoom> room;
    if (i == 0 && joined) {
      phase.peer_commit = joined->peer_commit;
      room.emplace(std::move(joined->room));
      joined.reset();
    } else {
      auto joining = join_room(hub_url, code, config, role);
      // The hub's refusals are its words.
      auto got = core::classed_by_words(co_await std::move(joining));
      if (!got) {
        if (ends_the_walk(got.error())) co_return std::unexpected(std::move(got.error()));
        outcomes.push_back(make_rung_outcome(rung, runtime::now() - start, got.error()));
        last_error = std::move(got.error());
        continue;
      }
      room.emplace(std::move(*got));
    }
    auto running = run_rung(std::move(*room), config, cert, ladder, rung, std::move(phase), role,
                            hub_url, timings);
    auto result = co_await std::move(running);
    const auto elapsed = runtime::now() - start;
    if (result) {
      outcomes.push_back(make_rung_outcome(rung, elapsed, ""));
      result->rung_outcomes = std::move(outcomes);
      co_return result;
    }
    if (ends_the_walk_on_any_rung(result.error())) co_return std::unexpected(std::move(result.error()));
    outcomes.push_back(make_rung_outcome(rung, elapsed, result.error()));
    // The peer told what it takes: the walk goes on only over rungs it takes, and a rung it
    // does not take is no failure to report but a step past.
    if (auto peer = heard->get(); peer && ladder.offer) {
      const auto meeting = meet_routes(*ladder.offer, *peer, role);
      keep_what_the_peer_takes(order, i + 1, meeting);
      if (!meeting.takes(rung)) {
        say(fmt::format("[{}] {}: {}\n", ladder.label, peer_routes_text(*peer, role),
                        i + 1 < order.size() ? fmt::format("going on to {}", rung_display_name(order[i + 1]))
                                             : std::string("no rung left that it takes")));
        continue;
      }
    }
    if (i + 1 < order.size()) {
      say(fmt::format("[{}] {} did not connect ({}); trying {}…\n", ladder.label,
                      rung_display_name(rung), result.error().text, rung_display_name(order[i + 1])));
    } else {
      say(fmt::format("[{}] {} did not connect ({})\n", ladder.label, rung_display_name(rung),
                      result.error().text));
    }
    last_error = std::move(result.error());
  }
  co_return std::unexpected(std::move(last_error));
}

}  // namespace nilvo::agent
