#include "agent/runner/receive_road.hpp"

#include "agent/progress/bottleneck.hpp"
#include "agent/runner/receiver_run.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// What the front end sends, shared by the links of one road.
struct FrontChannels {
  runtime::Receiver<DownloadRequest> requests;
  runtime::Receiver<PauseRequest> pauses;
  bool pauses_open = true;
  bool draining = false;  // every request sender is gone
};

// The channels from the road to one link's receiving session.
struct LinkChannels {
  std::optional<runtime::Sender<std::vector<std::uint64_t>>> requests;
  runtime::Sender<PauseRequest> pauses;
};

asio::awaitable<void> pause_session(LinkChannels& link) {
  auto pausing = link.pauses.send(PauseRequest{});
  (void)co_await std::move(pausing);
}

// Every request sender is gone: one pause signal, then the session's request channel closes.
asio::awaitable<void> drain(LinkChannels& link) {
  auto pausing = pause_session(link);
  co_await std::move(pausing);
  link.requests.reset();
}

// Hands the front end's requests and pauses to the session until it ends.
asio::awaitable<SessionResult> forward_until_end(FrontChannels& front, LinkChannels& link,
                                                 runtime::Receiver<SessionResult>& ended) {
  using runtime::on_recv;
  if (front.draining) {
    auto draining = drain(link);
    co_await std::move(draining);
  }
  for (;;) {
    if (front.draining) {
      auto waiting = ended.recv();
      auto r = co_await std::move(waiting);
      co_return r ? std::move(*r) : SessionResult{};
    }
    std::variant<std::optional<SessionResult>, std::optional<DownloadRequest>, std::optional<PauseRequest>> next;
    if (front.pauses_open) {
      auto selecting = runtime::select(on_recv(ended), on_recv(front.requests), on_recv(front.pauses));
      next = co_await std::move(selecting);
    } else {
      auto selecting = runtime::select(on_recv(ended), on_recv(front.requests));
      auto two = co_await std::move(selecting);
      if (two.index() == 0) next.emplace<0>(std::move(std::get<0>(two)));
      else next.emplace<1>(std::move(std::get<1>(two)));
    }
    if (next.index() == 0) {
      auto& r = std::get<0>(next);
      co_return r ? std::move(*r) : SessionResult{};
    }
    if (next.index() == 1) {
      auto& request = std::get<1>(next);
      if (!request) {
        front.draining = true;
        auto draining = drain(link);
        co_await std::move(draining);
        continue;
      }
      // A request that finds the session gone is dropped.
      auto sending = link.requests->send(std::move(*request));
      (void)co_await std::move(sending);
      continue;
    }
    if (!std::get<2>(next)) {
      front.pauses_open = false;
      continue;
    }
    auto pausing = pause_session(link);
    co_await std::move(pausing);
  }
}

// The work on one confirmed link: its receiving session, fed from the front end's channels.
AttemptBody session_body(std::shared_ptr<FrontChannels> front, const ReceiveRoadInputs& in) {
  return [front, sink = in.sink, updates = in.updates, observers = in.observers, on_link = in.on_link,
          progress = in.reconnect.progress](SessionLink& link) -> asio::awaitable<SessionResult> {
    if (on_link) on_link(link);
    auto ex = co_await asio::this_coro::executor;
    auto [ended_tx, ended_rx] = runtime::channel<SessionResult>(1);
    auto run = start_receiver_session(
        ex, {.sink = sink,
             .link = link.link,
             .hub = link.hub,
             .progress = progress,
             .updates = updates,
             .observers = observers,
             .ended = [tx = std::move(ended_tx)](SessionResult result) mutable -> asio::awaitable<void> {
               auto sending = tx.send(std::move(result));
               (void)co_await std::move(sending);
             }});
    LinkChannels channels{std::move(run.requests), std::move(run.pauses)};
    auto forwarding = forward_until_end(*front, channels, ended_rx);
    auto result = co_await std::move(forwarding);
    channels.requests.reset();
    auto joining = run.task.join();
    (void)co_await std::move(joining);
    co_return result;
  };
}

// Every tick, from at once, until the road ends (which cancels it).
asio::awaitable<void> run_ticker(std::chrono::milliseconds period, std::function<void(ReceiveTick)> on_tick,
                                 TransferProgressPtr progress) {
  ReceiveMeter meter(runtime::now());
  for (;;) {
    on_tick(meter.tick(*progress, runtime::now()));
    auto sleeping = runtime::sleep_for(period);
    co_await std::move(sleeping);
  }
}

asio::awaitable<SessionResult> reconnect_loop(ReceiveRoadInputs in) {
  in.reconnect.role = 1;
  auto front = std::make_shared<FrontChannels>(FrontChannels{std::move(in.requests), std::move(in.pauses)});
  AttemptBody body = session_body(front, in);
  if (in.usage) body = with_link_usage(std::move(body), in.usage);
  auto reconnecting = run_reconnecting(std::move(in.reconnect), std::move(body));
  co_return co_await std::move(reconnecting);
}

}  // namespace

JoinChannels join_channels() {
  auto [requests_tx, requests_rx] = runtime::channel<DownloadRequest>(kJoinRequestCapacity);
  auto [pauses_tx, pauses_rx] = runtime::channel<PauseRequest>(kJoinPauseCapacity);
  return JoinChannels{std::move(requests_tx), std::move(pauses_tx), std::move(requests_rx), std::move(pauses_rx)};
}

ReceiveMeter::ReceiveMeter(std::chrono::steady_clock::time_point start) : start_(start) { rate_.reset(start); }

ReceiveTick ReceiveMeter::tick(TransferProgress& p, std::chrono::steady_clock::time_point now) {
  ReceiveTick out;
  out.notices = progress_take_list(p);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  if (p.speedtest_active.load()) {
    ReceiveSample s{.kind = ReceiveSample::Kind::SpeedTest};
    s.total_bytes = signed_count(p.total_bytes.load());
    s.transfer_bytes = signed_count(p.done_bytes.load());
    s.bytes_per_sec = rate_.sample(p.done_bytes.load(), now);
    s.elapsed_ms = elapsed;
    out.sample = std::move(s);
    return out;
  }
  if (p.total_chunks.load() < 1) {
    rate_.reset(now);
    const std::uint64_t result = p.speedtest_bps.load();
    if (result != last_result_) {
      last_result_ = result;
      if (result >= 1) {
        out.sample = ReceiveSample{.kind = ReceiveSample::Kind::SpeedTestResult,
                                   .bytes_per_sec = static_cast<double>(result)};
      }
    }
    return out;
  }
  ReceiveSample s{.kind = ReceiveSample::Kind::Downloading};
  s.file_name = progress_text(p);
  s.total_bytes = signed_count(p.total_bytes.load());
  s.transfer_bytes = signed_count(p.done_bytes.load());
  s.total_chunks = signed_count(p.total_chunks.load());
  s.done_chunks = signed_count(p.done_chunks.load());
  s.bytes_per_sec = rate_.sample(p.done_bytes.load(), now);
  s.elapsed_ms = elapsed;
  if (auto limit = classify_bottleneck(p, s.bytes_per_sec, false)) s.bottleneck = std::string(bottleneck_name(*limit));
  out.sample = std::move(s);
  return out;
}

asio::awaitable<std::expected<void, std::string>> receive_with_reconnect(ReceiveRoadInputs in) {
  const auto usage = in.usage;
  SessionResult result;
  if (in.on_tick && in.reconnect.progress) {
    using namespace asio::experimental::awaitable_operators;
    // Named first: the ticker takes its inputs before the loop takes the rest.
    auto ticking = run_ticker(in.tick, in.on_tick, in.reconnect.progress);
    auto receiving = reconnect_loop(std::move(in));
    auto both = std::move(ticking) || std::move(receiving);
    auto ended = co_await std::move(both);
    result = std::get<1>(std::move(ended));
  } else {
    auto receiving = reconnect_loop(std::move(in));
    result = co_await std::move(receiving);
  }
  if (usage) {
    auto ending = usage->end(result.has_value());
    co_await std::move(ending);
  }
  co_return result;
}

}  // namespace nilvo::agent
