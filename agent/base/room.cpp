#include "agent/base/room.hpp"

#include "agent/base/deadline.hpp"
#include "runtime/clock.hpp"
#include "transport/quic/io_thread.hpp"
#include "transport/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

namespace nilvo::agent {

namespace {

constexpr std::chrono::milliseconds kInUseRetry{250};

// An upgrade refused with a client error (404 from a plain web server, 405, 403 and the like)
// comes from something that is no hub: the address is named, and no retry mends it. Server
// errors, request time-outs and rate limits may pass, and keep their words.
std::string dial_refusal(std::string error, std::string_view hub_url) {
  constexpr std::string_view kHttpError = "signal dial: HTTP error: ";
  if (!error.starts_with(kHttpError)) return error;
  const int status = std::atoi(error.c_str() + kHttpError.size());
  if (status < 400 || status > 499 || status == 408 || status == 429) return error;
  return error + " from " + std::string(hub_url) + " \xE2\x80\x94 no nilvo hub answers at that address";
}

// The time until `deadline`, at least 1 ms.
std::chrono::milliseconds remaining_wait(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - runtime::now());
  return std::max(left, std::chrono::milliseconds(1));
}

struct Reassign {
  std::string room;
};

// One connection's wait: the peer, an error text, or a reassignment. Each wait lasts
// `peer_wait`, and never past the end of the transfer's open peer window.
boost::asio::awaitable<std::variant<JoinedRoom, std::string, Reassign>> wait_for_peer(
    signal::SignalClient client, std::string room, std::chrono::milliseconds peer_wait,
    std::shared_ptr<PeerWaitWindow> window) {
  using Out = std::variant<JoinedRoom, std::string, Reassign>;
  for (;;) {
    auto next = client.recv();
    auto got = co_await within(std::move(next), bounded_peer_wait(peer_wait, window.get()));
    if (!got) co_return Out(std::string(kPeerWaitTimedOut));
    if (!*got) co_return Out(std::string("signal closed before peer joined"));
    signal::SignalEvent& ev = **got;
    if (std::holds_alternative<signal::event::PeerJoined>(ev)) {
      if (window) window->peer_met();
      co_return Out(JoinedRoom{std::move(client), std::move(room)});
    }
    if (auto* err = std::get_if<signal::event::Error>(&ev)) {
      co_return Out(std::string("signal: ") + err->message);
    }
    if (auto* as = std::get_if<signal::event::Assign>(&ev)) {
      co_return Out(Reassign{as->room});
    }
    // Anything else is discarded and the full wait starts again.
  }
}

}  // namespace

boost::asio::awaitable<std::expected<JoinedRoom, std::string>> join_room(std::string hub_url,
                                                                        std::string code,
                                                                        ConnConfig config,
                                                                        std::uint8_t role) {
  const auto peer_wait = bounded_peer_wait(config, kDefaultJoinPeerWait);
  // Nothing left of the transfer's wait for the peer: no room is opened to wait in.
  if (peer_wait.count() == 0 && config.peer_wait.value_or(kDefaultJoinPeerWait).count() != 0) {
    co_return std::unexpected(std::string(kPeerWaitTimedOut));
  }
  const auto deadline = runtime::now() + peer_wait;
  const signal::Role signal_role = role == 0 ? signal::Role::Sender : signal::Role::Receiver;
  std::string room = code;
  unsigned reassignments = 0;
  // The hub's refusal when another member held this role: a receiver that waits it out and
  // still finds no peer lost the race for the code, and is told so rather than "timed out".
  std::optional<std::string> refused_in_use;
  for (;;) {
    signal::ConnectOptions options;
    options.handshake_limit = std::min(options.handshake_limit, remaining_wait(deadline));
    // On an engine I/O thread when there is one: should the transfer be relayed through the
    // hub, its datagrams then go from this socket to the QUIC endpoint without a thread hop.
    if (transport::quic::io_thread_allowed_by_env()) {
      if (auto io = transport::quic::engine_io_executor()) options.io_executor = *io;
    }
    auto connecting = signal::signal_connect(hub_url, room, signal_role, config.allow_fanout, options);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(dial_refusal(std::move(connected.error()), hub_url));
    if (config.in_room) config.in_room();
    // After a refusal the peer is waited for only until the join deadline.
    const auto wait = refused_in_use ? remaining_wait(deadline) : peer_wait;
    auto waiting = wait_for_peer(std::move(*connected), room, wait, config.peer_window);
    auto outcome = co_await std::move(waiting);
    if (auto* joined = std::get_if<JoinedRoom>(&outcome)) co_return std::move(*joined);
    if (auto* re = std::get_if<Reassign>(&outcome)) {
      if (++reassignments > 2) {
        co_return std::unexpected(std::string("signal: too many sub-room reassignments"));
      }
      room = re->room;
      continue;
    }
    std::string error = std::move(std::get<std::string>(outcome));
    const bool in_use = error.find("already in use") != std::string::npos;
    if (in_use && role != 0 && !refused_in_use && config.refused) config.refused(error);
    if (in_use) refused_in_use = error;
    if (role != 0 && in_use && runtime::now() + kInUseRetry < deadline) {
      co_await sleep_for(kInUseRetry);
      continue;
    }
    if (refused_in_use && error == kPeerWaitTimedOut) error = *refused_in_use;
    co_return std::unexpected(std::move(error));
  }
}

}  // namespace nilvo::agent
