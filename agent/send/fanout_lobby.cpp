#include "agent/send/fanout_lobby.hpp"

#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/scoped_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace nilvo::agent {

namespace asio = boost::asio;

void FanoutSessions::keep(std::vector<runtime::ScopedTask<void>> sessions) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [](const runtime::ScopedTask<void>& s) { return s.is_finished(); });
  for (auto& s : sessions) {
    if (!s.is_finished()) sessions_.push_back(std::move(s));
  }
}

std::size_t FanoutSessions::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const runtime::ScopedTask<void>& s) { return !s.is_finished(); }));
}

FanoutJoin fanout_join(std::string hub_url, std::string code) {
  return [hub_url = std::move(hub_url), code = std::move(code)]() {
    return signal::signal_connect(hub_url, code, signal::Role::Sender, true);
  };
}

asio::awaitable<std::string> fanout_lobby(FanoutLobbyInputs in) {
  auto joining = in.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return joined.error();
  signal::SignalClient& client = *joined;
  auto channel = runtime::unbounded_channel<FanoutRegistration>();
  auto& registrations = channel.first;
  auto& reported = channel.second;
  auto ending = runtime::unbounded_channel<FanoutEnd>();
  const auto ex = co_await asio::this_coro::executor;
  // Declared last: the receiver sessions are aborted first when the lobby goes.
  std::vector<runtime::ScopedTask<void>> sessions;
  for (;;) {
    // The wait for the hub's next event takes nothing: when a registration or an end wins the
    // select, the event stays queued. (A losing wait that had already taken it dropped it, and
    // with an assignment a receiver's whole session: three receivers joining at once left one
    // of them waiting for good now and then.)
    auto readying = client.ready_until(runtime::now() + std::chrono::hours(1));
    auto got = co_await runtime::select(runtime::on_recv(reported), runtime::on_recv(ending.second),
                                        runtime::on_await(std::move(readying)));
    if (got.index() == 0) {
      if (auto& reg = std::get<0>(got); reg && in.on_receiver) in.on_receiver(std::move(*reg));
      continue;
    }
    if (got.index() == 1) {
      if (auto& end = std::get<1>(got); end && in.on_receiver_end) in.on_receiver_end(std::move(*end));
      continue;
    }
    if (!std::get<2>(got)) continue;  // nothing within the hour
    auto next = client.recv();  // ready: an event is queued, or the hub's connection ended
    auto event = co_await std::move(next);
    if (!event) co_return std::string(kFanoutLobbyLost);
    if (auto* error = std::get_if<signal::event::Error>(&*event)) {
      // The hub's word ends the lobby, not the receivers: each runs over its own link.
      if (in.survivors) in.survivors->keep(std::move(sessions));
      co_return "signal: " + error->message;
    }
    if (auto* assign = std::get_if<signal::event::Assign>(&*event)) {
      std::erase_if(sessions, [](const runtime::ScopedTask<void>& s) { return s.is_finished(); });
      HostSendInputs send{assign->room, in.connect, registrations, in.host, in.bandwidth, in.options, ending.first};
      sessions.emplace_back(runtime::spawn(ex, host_send(std::move(send))));
    }
    // Anything else (the hub's notice that a peer joined) is not the lobby's business.
  }
}

}  // namespace nilvo::agent
