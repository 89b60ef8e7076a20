#include "nat/relay.hpp"

#include "core/classify.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace nilvo::nat {

const std::string_view kThrottleNotice =
    "[relay] throttled by the signaling relay's byte cap (the public relay defaults to 1 MiB/s) "
    "\xE2\x80\x94 progress will be slow. For full-speed relayed transfers, run your own signaling "
    "server with a higher `--relay-bytes-per-sec` (0 = unlimited).\n";

namespace {

// How long a busy pump waits for its next event before it waits on the stop signal as well.
constexpr std::chrono::milliseconds kBusyWait{20};

struct PumpState {
  bool relay_seen = false;
  bool notice_shown = false;
};

// Routes one event; false when the pump must end.
bool route(PumpParts& parts, PumpState& st, signal::SignalEvent& event) {
  namespace ev = signal::event;
  const bool ice = parts.candidates.has_value();
  if (auto* offer = std::get_if<ev::Offer>(&event)) {
    if (parts.offer_slot) {
      auto slot = std::move(*parts.offer_slot);
      parts.offer_slot.reset();
      (void)slot.send(std::move(offer->offer));
    }
  } else if (auto* commit = std::get_if<ev::SasCommit>(&event)) {
    if (parts.commits) (void)parts.commits->try_send(std::move(*commit));
  } else if (auto* cand = std::get_if<ev::Candidate>(&event)) {
    if (ice) (void)parts.candidates->try_send(std::move(cand->candidate));
  } else if (auto* data = std::get_if<ev::RelayData>(&event)) {
    st.relay_seen = true;
    (void)parts.relay_in.try_send(std::move(data->data));
  } else if (std::holds_alternative<ev::Bye>(event)) {
    if (st.relay_seen) return false;
  } else if (std::holds_alternative<ev::PeerJoined>(event)) {
    if (parts.peer_joined) parts.peer_joined->joined();
  } else if (auto* err = std::get_if<ev::Error>(&event)) {
    if (core::classify_failure(err->message) != core::FailureClass::RateLimited) return false;
    parts.throttled->store(true, std::memory_order_relaxed);
    if (ice && !st.notice_shown) {
      st.notice_shown = true;
      runtime::emit_line("relay", runtime::EventLevel::notice, kThrottleNotice);
    }
  }
  return true;
}

}  // namespace

boost::asio::awaitable<void> signal_pump(PumpParts parts) {
  PumpState st;
  for (;;) {
    // Events that are ready are routed without a wait each: on a relayed route this runs once
    // per datagram.
    bool ended = false;
    bool routed = false;
    for (int burst = 0; burst < 256; ++burst) {
      if (auto stop = parts.stop.try_recv(); stop || stop.error() != runtime::OneshotError::empty) {
        ended = true;
        break;
      }
      auto ready = parts.client.try_recv();
      if (!ready) break;
      routed = true;
      if (!route(parts, st, *ready)) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    if (routed) {
      // Busy (a relayed route): the next event is usually a moment away. Waiting for it alone,
      // briefly, costs a timer; the select below starts a task per source and unwinds the
      // loser's cancelled wait, which on a relayed route cost more than the QUIC work itself.
      auto brief = parts.client.ready_until(runtime::now() + kBusyWait);
      if (co_await std::move(brief)) continue;
    }
    auto stop_wait = parts.stop.recv();
    auto event_wait = parts.client.recv();
    auto r = co_await runtime::select(runtime::on_await(std::move(stop_wait)),
                                      runtime::on_await(std::move(event_wait)));
    if (r.index() == 0) break;
    auto& event = std::get<1>(r);
    if (!event) break;
    if (!route(parts, st, *event)) break;
  }
  // Ending: the slots first, then the client, the stop signal, the queues, the flag.
  parts.commits.reset();
  parts.offer_slot.reset();
  { signal::SignalClient gone(std::move(parts.client)); }
  { auto stop = std::move(parts.stop); }
  parts.candidates.reset();
  parts.relay_in.reset();
  parts.throttled.reset();
  parts.peer_joined.reset();
}

void PeerJoinAnswer::set(std::function<void()> say) {
  std::lock_guard lock(mu_);
  say_ = std::move(say);
}

void PeerJoinAnswer::joined() {
  std::function<void()> say;
  {
    std::lock_guard lock(mu_);
    say = say_;
  }
  if (say) say();
}

PumpHandles start_signal_pump(const boost::asio::any_io_executor& ex, signal::SignalClient client,
                              bool ice_variant) {
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  auto [offer_tx, offer_rx] = runtime::oneshot<signal::Offer>();
  auto [commit_tx, commit_rx] = runtime::unbounded_channel<signal::event::SasCommit>();
  auto [relay_tx, relay_rx] = runtime::unbounded_channel<core::Bytes>();
  auto throttled = std::make_shared<std::atomic<bool>>(false);
  auto peer_joined = std::make_shared<PeerJoinAnswer>();
  std::optional<runtime::Sender<std::string>> cand_tx;
  std::optional<runtime::Receiver<std::string>> cand_rx;
  if (ice_variant) {
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    cand_tx.emplace(std::move(tx));
    cand_rx.emplace(std::move(rx));
  }
  auto sender = client.make_sender();
  boost::asio::any_io_executor pump_ex = client.executor() ? client.executor() : ex;
  PumpParts parts{std::move(client), std::move(stop_rx),  std::move(offer_tx), std::move(commit_tx),
                  std::move(relay_tx), throttled, std::move(cand_tx), peer_joined};
  runtime::spawn_detached(pump_ex, signal_pump(std::move(parts)));
  return PumpHandles{std::move(sender),   std::move(stop_tx),   std::move(offer_rx), std::move(commit_rx),
                     std::move(relay_rx), std::move(throttled), std::move(cand_rx),  std::move(pump_ex),
                     std::move(peer_joined)};
}

RelayChannel::RelayChannel(signal::SignalSender sender, runtime::Receiver<core::Bytes> inbound,
                           std::optional<runtime::OneshotSender<std::monostate>> stop,
                           asio::any_io_executor executor)
    : sender_(std::move(sender)), inbound_(std::move(inbound)), stop_(std::move(stop)), executor_(std::move(executor)) {}

asio::awaitable<IoResult<std::size_t>> RelayChannel::recv(std::span<std::uint8_t> buffer) {
  std::optional<core::Bytes> item;
  {
    auto guard = co_await mutex_.lock();
    if (!inbound_taken_) item = co_await inbound_.recv();
  }
  if (!item) co_return std::unexpected(broken_pipe_error("relay closed"));
  std::size_t n = std::min(buffer.size(), item->size());
  if (n > 0) std::memcpy(buffer.data(), item->data(), n);
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> RelayChannel::send(std::span<const std::uint8_t> datagram) {
  co_return send_now(datagram);
}

IoResult<std::size_t> RelayChannel::send_now(std::span<const std::uint8_t> datagram) {
  auto message = signal::WsMessage::bytes(
      std::string(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  if (auto pushed = sender_.push(std::move(message)); !pushed)
    return std::unexpected(IoError::other(std::string(signal::kConnectionClosed)));
  return datagram.size();
}

std::optional<runtime::Receiver<core::Bytes>> RelayChannel::take_inbound_queue() {
  if (inbound_taken_) return std::nullopt;
  inbound_taken_ = true;
  return std::move(inbound_);
}

}  // namespace nilvo::nat
