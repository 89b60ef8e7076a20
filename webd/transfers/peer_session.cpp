#include "webd/transfers/peer_session.hpp"

#include "agent/send/fanout_lobby.hpp"
#include "agent/session/connect.hpp"
#include "runtime/clock.hpp"
#include "runtime/scoped_task.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"
#include "webd/transfers/host_session.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace nilvo::webd {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kFanoutTick = 300ms;
constexpr auto kLobbyRetry = 1s;

struct Receivers {
  std::mutex mu;
  std::vector<ReceiverEntry> list;
};

agent::FanoutConnect sub_room_connector(std::string hub_url, agent::LinkCert cert, agent::ConnConfig config) {
  config.allow_fanout = false;
  return [hub_url = std::move(hub_url), cert = std::move(cert),
          config = std::move(config)](std::string room) -> asio::awaitable<std::expected<agent::SessionLink, std::string>> {
    auto connecting = agent::connect_session(config, hub_url, std::move(room), cert, std::nullopt, 0);
    co_return co_await std::move(connecting);
  };
}

asio::awaitable<void> run_lobby(agent::FanoutLobbyInputs in, runtime::Sender<std::string> done) {
  auto running = agent::fanout_lobby(std::move(in));
  auto why = co_await std::move(running);
  (void)done.try_send(std::move(why));
}

}  // namespace

ReceiverPass receiver_pass(std::vector<ReceiverEntry>& receivers, std::chrono::steady_clock::time_point now) {
  ReceiverPass out;
  for (auto& r : receivers) {
    auto notes = agent::progress_take_list(*r.progress);
    out.notices.insert(out.notices.end(), notes.begin(), notes.end());
    const std::uint64_t done = r.progress->done_bytes.load();
    const auto total = static_cast<std::int64_t>(r.progress->total_bytes.load());
    const double elapsed = now > r.last_at ? std::chrono::duration<double>(now - r.last_at).count() : 0.0;
    if (elapsed > 0) {
      const auto diff = static_cast<std::int64_t>(done - r.last_bytes);
      r.rate = diff > 0 ? static_cast<double>(diff) / elapsed : 0.0;
    }
    r.last_bytes = done;
    r.last_at = now;
    // The sender clears a selection's totals once every file of it went out: a receiver that
    // completed one shows as done.
    double frac = r.progress->completed_transfers.load() > 0 ? 1.0 : 0.0;
    if (total > 0) frac = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    out.items.push_back(ReceiverStatus{r.tag, r.sas, r.relayed, frac, r.rate});
  }
  return out;
}

std::string receiver_lost_notice(const ReceiverEntry& receiver, const std::string& error) {
  return "receiver " + receiver.sas + " ended: " + error;
}

std::optional<std::string> receiver_ended(std::vector<ReceiverEntry>& receivers, const agent::FanoutEnd& end) {
  if (end.error.empty()) return std::nullopt;
  auto it = std::find_if(receivers.begin(), receivers.end(), [&](const ReceiverEntry& r) { return r.room == end.room_code; });
  if (it == receivers.end()) return std::nullopt;
  std::string notice = receiver_lost_notice(*it, end.error);
  receivers.erase(it);
  return notice;
}

asio::awaitable<void> run_peer_session(PeerSessionArgs a) {
  const auto ex = co_await asio::this_coro::executor;
  const auto connect = sub_room_connector(a.signal_url, a.cert, a.config);
  for (;;) {
    auto announcing = publish_event(a.live, host_event(a.transfer_id, "hostingFanout"));
    co_await std::move(announcing);
    auto receivers = std::make_shared<Receivers>();
    auto on_receiver = [ex, live = a.live, id = a.transfer_id, receivers](agent::FanoutRegistration reg) {
      const auto hash = reg.room_code.find('#');
      std::string tag = hash == std::string::npos ? reg.room_code : reg.room_code.substr(0, hash);
      register_progress_detached(ex, live, id, reg.progress);
      std::lock_guard lock(receivers->mu);
      receivers->list.push_back(
          ReceiverEntry{std::move(tag), reg.sas, 0, runtime::now(), reg.progress, 0.0, reg.relayed, reg.room_code});
    };
    auto on_end = [live = a.live, id = a.transfer_id, receivers](agent::FanoutEnd end) {
      std::optional<std::string> notice;
      {
        std::lock_guard lock(receivers->mu);
        notice = receiver_ended(receivers->list, end);
      }
      if (!notice) return;
      auto notices = host_event(id, "notices");
      notices.notices = {std::move(*notice)};
      (void)live->send(std::move(notices));
    };
    // The lobby runs in a task of its own, aborted (with its receiver sessions) when this
    // iteration ends or the hosting task goes.
    auto ended = runtime::channel<std::string>(1);
    runtime::ScopedTask<void> lobby(runtime::spawn(
        ex, run_lobby(agent::FanoutLobbyInputs{a.signal_url, a.code, connect, a.host, a.config.bandwidth_cap,
                                                host_sender_options(a.compress), on_receiver, on_end},
                       std::move(ended.first))));
    auto next_tick = runtime::now();
    std::string why;
    for (;;) {
      auto tick = runtime::sleep_until(next_tick);
      auto got = co_await runtime::select(runtime::on_recv(ended.second), runtime::on_await(std::move(tick)));
      if (got.index() == 0) {
        auto& text = std::get<0>(got);
        why = text ? std::move(*text) : std::string(agent::kFanoutLobbyLost);
        break;
      }
      next_tick += kFanoutTick;
      ReceiverPass pass;
      {
        std::lock_guard lock(receivers->mu);
        pass = receiver_pass(receivers->list, runtime::now());
      }
      if (!pass.notices.empty()) {
        auto notices = host_event(a.transfer_id, "notices");
        notices.notices = std::move(pass.notices);
        a.live->send(std::move(notices));
      }
      auto e = host_event(a.transfer_id, "hostingFanout");
      e.receivers = std::move(pass.items);
      auto reporting = publish_event(a.live, std::move(e));
      co_await std::move(reporting);
    }
    auto failed = host_event(a.transfer_id, "connecting");
    failed.error = why;
    auto failing = publish_event(a.live, std::move(failed));
    co_await std::move(failing);
    auto pausing = runtime::sleep_for(kLobbyRetry);
    co_await std::move(pausing);
  }
}

}  // namespace nilvo::webd
