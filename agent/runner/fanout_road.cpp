#include "agent/runner/fanout_road.hpp"

#include "agent/send/fanout_lobby.hpp"
#include "agent/session/connect.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/scoped_task.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// What the lobby's callbacks tell the road, in the order the lobby told them.
using LobbyNews = std::variant<FanoutRegistration, FanoutEnd>;

FanoutConnect sub_room_connector(const HostLoopInputs& in, LinkCert cert) {
  auto config = in.config;
  config.allow_fanout = false;
  HostConnect connect = in.connect;
  if (!connect) {
    connect = [hub = in.signal_url](ConnConfig config, std::string room, LinkCert cert) -> asio::awaitable<ConnectResult> {
      auto connecting = connect_session(std::move(config), hub, std::move(room), cert, std::nullopt, 0);
      co_return co_await std::move(connecting);
    };
  }
  // A receiver session only tells why it failed.
  return [connect = std::move(connect), config = std::move(config),
          cert = std::move(cert)](std::string room) -> asio::awaitable<std::expected<SessionLink, std::string>> {
    auto linked = co_await connect(config, std::move(room), cert);
    if (!linked) co_return std::unexpected(std::move(linked.error().text));
    co_return std::move(*linked);
  };
}

asio::awaitable<void> run_lobby(FanoutLobbyRun lobby, FanoutLobbyInputs in, runtime::Sender<std::string> done) {
  auto running = lobby ? lobby(std::move(in)) : fanout_lobby(std::move(in));
  auto why = co_await std::move(running);
  (void)done.try_send(std::move(why));
}

// One lobby, from its join to its end, with the list of its receivers; why it ended.
asio::awaitable<std::string> serve_lobby(HostLoopInputs& in, const FanoutConnect& connect,
                                         const std::shared_ptr<FanoutSessions>& survivors) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<ReceiverEntry> receivers;
  // The road keeps a sender of its own, so the channel stays open after the lobby's callbacks go.
  auto [news_tx, news_rx] = runtime::unbounded_channel<LobbyNews>();
  FanoutLobbyInputs lobby_in{
      .join = fanout_join(in.signal_url, in.code),
      .connect = connect,
      .host = in.host,
      .bandwidth = in.config.bandwidth_cap,
      .options = in.sender,
      .on_receiver = [tx = news_tx](FanoutRegistration reg) mutable { (void)tx.try_send(std::move(reg)); },
      .on_receiver_end = [tx = news_tx](FanoutEnd end) mutable { (void)tx.try_send(std::move(end)); },
      .survivors = survivors};
  // The lobby runs in a task of its own, aborted (with its receiver sessions) when this lobby's
  // turn ends or the road goes.
  auto ended = runtime::channel<std::string>(1);
  runtime::ScopedTask<void> lobby(runtime::spawn(ex, run_lobby(in.lobby, std::move(lobby_in), std::move(ended.first))));
  auto next_tick = runtime::now();
  for (;;) {
    auto tick = runtime::sleep_until(next_tick);
    auto got = co_await runtime::select(runtime::on_recv(ended.second), runtime::on_recv(news_rx),
                                        runtime::on_await(std::move(tick)));
    if (got.index() == 0) {
      auto& text = std::get<0>(got);
      co_return text ? std::move(*text) : std::string(kFanoutLobbyLost);
    }
    if (got.index() == 1) {
      auto& news = std::get<1>(got);
      if (!news) continue;
      if (auto* reg = std::get_if<FanoutRegistration>(&*news)) {
        receivers.push_back(receiver_entry(*reg, runtime::now()));
        auto telling = report_host_event(in.report, FanoutReceiverUp{reg->room_code, reg->progress});
        co_await std::move(telling);
      } else if (auto ended = receiver_ended(receivers, std::get<FanoutEnd>(*news))) {
        auto telling = report_host_event(in.report, std::visit([](auto e) { return HostEvent(std::move(e)); },
                                                               std::move(*ended)));
        co_await std::move(telling);
      }
      continue;
    }
    next_tick += in.fanout_tick;
    auto reporting = report_host_event(in.report, receiver_pass(receivers, runtime::now()));
    co_await std::move(reporting);
  }
}

}  // namespace

ReceiverEntry receiver_entry(const FanoutRegistration& reg, std::chrono::steady_clock::time_point now) {
  const auto hash = reg.room_code.find('#');
  std::string tag = hash == std::string::npos ? reg.room_code : reg.room_code.substr(0, hash);
  ReceiverEntry e{std::move(tag), reg.sas, reg.progress, RateSampler{}, reg.relayed, reg.room_code, reg.transport,
                  reg.tally};
  e.rate.restart(reg.progress ? reg.progress->usage_bytes.load() : 0, now);
  return e;
}

FanoutPass receiver_pass(std::vector<ReceiverEntry>& receivers, std::chrono::steady_clock::time_point now) {
  FanoutPass out;
  for (auto& r : receivers) {
    auto notes = progress_take_list(*r.progress);
    out.notices.insert(out.notices.end(), notes.begin(), notes.end());
    const std::uint64_t done = r.progress->done_bytes.load();
    const auto total = static_cast<std::int64_t>(r.progress->total_bytes.load());
    // Bytes go a whole chunk at a time: the rate over the chunks' own instants (what was sent,
    // not what an earlier link had delivered), as the one-receiver road reads it.
    const double rate = r.rate.sample(r.progress->usage_bytes.load(), progress_usage_at(*r.progress), now);
    // The sender clears a selection's totals once every file of it went out: a receiver that
    // completed one, and is sent nothing now, is done.
    const bool completed = r.progress->completed_transfers.load() > 0 || (r.tally && r.tally->complete.load());
    const bool done_now = total <= 0 && (completed || r.ended);
    double frac = completed ? 1.0 : 0.0;
    if (total > 0) frac = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    FanoutReceiver row{r.tag, r.sas, r.relayed, frac, done_now ? 0.0 : rate, r.room};
    row.done = done_now;
    row.ended = r.ended;
    row.transport = r.transport;
    out.receivers.push_back(std::move(row));
  }
  return out;
}

std::string receiver_lost_notice(const ReceiverEntry& receiver, const std::string& error) {
  return "receiver " + receiver.sas + " ended: " + error;
}

std::optional<std::variant<FanoutReceiverLost, FanoutReceiverDone>> receiver_ended(std::vector<ReceiverEntry>& receivers,
                                                                                   const FanoutEnd& end) {
  auto it = std::find_if(receivers.begin(), receivers.end(), [&](const ReceiverEntry& r) { return r.room == end.room_code; });
  if (it == receivers.end()) return std::nullopt;
  const Delivered delivered = it->tally ? delivered_of(*it->tally) : Delivered{};
  if (end.error.empty()) {
    it->ended = true;
    return FanoutReceiverDone{it->sas, delivered};
  }
  FanoutReceiverLost lost{receiver_lost_notice(*it, end.error), it->sas, end.error, delivered, it->room};
  receivers.erase(it);
  return lost;
}

asio::awaitable<void> run_peer_session(HostLoopInputs in, LinkCert cert) {
  const auto connect = sub_room_connector(in, std::move(cert));
  RejoinBackoff rejoins(in.rejoin, in.jitter);
  // Receivers of lobbies that a hub's error ended: they finish on their own, and go with the road.
  const auto survivors = std::make_shared<FanoutSessions>();
  for (;;) {
    auto announcing = report_host_event(in.report, FanoutOpen{});
    co_await std::move(announcing);
    const auto opened_at = runtime::now();
    auto serving = serve_lobby(in, connect, survivors);
    auto why = co_await std::move(serving);
    const auto wait = rejoins.refused(runtime::now() - opened_at);
    auto failing = report_host_event(in.report, FanoutLost{std::move(why), wait});
    co_await std::move(failing);
    auto pausing = runtime::sleep_for(wait);
    co_await std::move(pausing);
  }
}

}  // namespace nilvo::agent
