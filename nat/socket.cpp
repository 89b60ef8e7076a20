#include "nat/socket.hpp"

#include "core/crypto.hpp"
#include "nat/ice_agent.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "transport/quic/io_thread.hpp"
#include "transport/quic/udp_socket.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace nilvo::nat {

IoError broken_pipe_error(std::string text) {
  return IoError{transport::IoErrorKind::Os, std::make_error_code(std::errc::broken_pipe), std::move(text)};
}

IoError link_closed_error() { return broken_pipe_error("link closed"); }

asio::ip::udp::endpoint packet_socket_peer_addr() {
  return {asio::ip::make_address_v4("198.18.0.1"), 9};
}

asio::ip::udp::endpoint packet_socket_local_addr() {
  return {asio::ip::make_address_v4("127.0.0.1"), 0};
}

struct IcePacketSocket::State {
  asio::any_io_executor ex;
  std::shared_mutex out_mutex;  // shared by try_send, exclusive by close
  std::optional<runtime::Sender<core::Bytes>> out_tx;  // the send task's queue (no send_now)
  DatagramPathPtr inline_path;                         // sent to inline (send_now)
  std::atomic<bool> inline_failed{false};
  std::mutex in_mutex;
  runtime::Receiver<core::Bytes> in_rx;                // the receive task's queue or the path's
  DatagramPathPtr polled_path;                         // the path whose queue in_rx is
  std::optional<runtime::WatchSender<bool>> closed_tx;  // set on the polled queue's end
  runtime::WatchReceiver<bool> closed;
  runtime::Task<void> send_task;
  runtime::Task<void> recv_task;
  // Direct mode (DatagramPath::take_direct_udp). `may_go_direct`: tried once, when the first
  // datagram has come through the path. `direct` is set under both mutexes; from then on it
  // carries both directions, and `end_task` watches the path's queue, whose end is the path's
  // failure.
  bool may_go_direct = false;
  std::shared_ptr<transport::quic::UdpPacketSocket> direct;
  asio::ip::udp::endpoint direct_remote;
  bool direct_ended = false;
  runtime::Task<void> end_task;
  std::optional<std::size_t> framed_payload;  // the path's, fixed at creation

  State(asio::any_io_executor e, runtime::WatchReceiver<bool> c) : ex(std::move(e)), closed(std::move(c)) {}
};

namespace {

std::error_code broken_pipe() { return std::make_error_code(std::errc::broken_pipe); }

asio::awaitable<void> send_task(DatagramPathPtr path, runtime::Receiver<core::Bytes> out) {
  for (;;) {
    auto item = co_await out.recv();
    if (!item) break;
    auto sent = co_await path->send(*item);
    if (!sent) break;
  }
}

asio::awaitable<void> receive_task(DatagramPathPtr path, runtime::Sender<core::Bytes> in,
                                   runtime::WatchSender<bool> closed) {
  std::vector<std::uint8_t> buffer(65536, 0);
  for (;;) {
    auto got = co_await path->recv(buffer);
    if (!got) break;
    if (*got == 0) continue;
    (void)in.try_send(core::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)));
  }
  closed.send(true);
  buffer = {};
  path.reset();
  in.reset();
}

// Direct mode: waits for the end of the path's queue (datagrams the path still delivered are
// dropped; QUIC recovers them), then marks the socket closed.
asio::awaitable<void> watch_path_end(runtime::Receiver<core::Bytes> queue, std::weak_ptr<IcePacketSocket::State> weak) {
  while (co_await queue.recv()) {
  }
  auto st = weak.lock();
  if (!st) co_return;
  std::lock_guard lock(st->in_mutex);
  st->direct_ended = true;
  if (st->closed_tx) {
    st->closed_tx->send(true);
    st->closed_tx.reset();
  }
}

// The ICE agent's own messages (STUN keepalives): two leading zero bits and the magic cookie
// 0x2112A442 at bytes 4-7 (QUIC's fixed bit may be greased, so it tells nothing).
bool not_quic(const transport::quic::RecvSlot& slot) {
  const std::size_t n = slot.segment_size == 0 ? slot.len : std::min(slot.len, slot.segment_size);
  const auto* b = slot.buffer.data();
  return n >= 20 && (b[0] & 0xC0) == 0 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

}  // namespace

std::shared_ptr<IcePacketSocket> make_packet_socket(const asio::any_io_executor& ex, DatagramPathPtr path) {
  auto [closed_tx, closed_rx] = runtime::watch<bool>(false);
  // A path that prefers an executor of its own (the hub relay: its signalling connection's)
  // runs the endpoint there. Any other path whose sends never wait (ICE, TURN relayed pairs
  // too) runs it on an engine I/O thread (transport/quic/io_thread.hpp): the endpoint's
  // packets, acknowledgements and timers then stay on one thread, and a socket taken over
  // directly is served best there.
  std::optional<asio::any_io_executor> engine;
  if (auto preferred = path->preferred_executor()) {
    engine = std::move(preferred);
  } else if (path->sends_at_once() && transport::quic::io_thread_allowed_by_env()) {
    engine = transport::quic::engine_io_executor();
  }
  auto state = std::make_shared<IcePacketSocket::State>(engine ? *engine : ex, closed_rx);
  state->framed_payload = path->framed_payload();
  if (path->sends_at_once()) {
    state->inline_path = path;
  } else {
    auto [out_tx, out_rx] = runtime::unbounded_channel<core::Bytes>();
    state->out_tx.emplace(std::move(out_tx));
    state->send_task = runtime::spawn(ex, send_task(path, std::move(out_rx)));
  }
  if (auto queue = path->take_inbound_queue()) {
    state->may_go_direct = path->may_go_direct();
    state->in_rx = std::move(*queue);
    state->polled_path = std::move(path);
    state->closed_tx.emplace(std::move(closed_tx));
  } else {
    auto [in_tx, in_rx] = runtime::unbounded_channel<core::Bytes>();
    state->in_rx = std::move(in_rx);
    state->recv_task = runtime::spawn(ex, receive_task(std::move(path), std::move(in_tx), std::move(closed_tx)));
  }
  return std::make_shared<IcePacketSocket>(std::move(state));
}

IcePacketSocket::IcePacketSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

IcePacketSocket::~IcePacketSocket() { close(); }

asio::any_io_executor IcePacketSocket::get_executor() { return state_->ex; }

transport::quic::UdpEndpoint IcePacketSocket::local_endpoint() const { return packet_socket_local_addr(); }

std::optional<std::size_t> IcePacketSocket::framed_payload() const { return state_->framed_payload; }

std::expected<std::size_t, std::error_code> IcePacketSocket::try_send(
    const transport::quic::UdpEndpoint&, std::span<const std::span<const std::uint8_t>> datagrams) {
  std::shared_lock lock(state_->out_mutex);
  auto& st = *state_;
  if (st.direct) return st.direct->try_send(st.direct_remote, datagrams);
  if (!st.out_tx && (!st.inline_path || st.inline_failed.load(std::memory_order_acquire)))
    return std::unexpected(broken_pipe());
  std::size_t sent = 0;
  for (const auto& d : datagrams) {
    bool ok = false;
    if (st.out_tx) {
      ok = st.out_tx->try_send(core::Bytes(d.begin(), d.end())).has_value();
    } else if (!st.inline_failed.load(std::memory_order_acquire)) {
      ok = st.inline_path->send_now(d).has_value();
      if (!ok) st.inline_failed.store(true, std::memory_order_release);  // the send side has failed
    }
    if (!ok) {
      if (sent == 0) return std::unexpected(broken_pipe());
      break;
    }
    ++sent;
  }
  return sent;
}

asio::awaitable<std::error_code> IcePacketSocket::wait_writable() {
  std::shared_ptr<transport::quic::UdpPacketSocket> direct;
  {
    std::shared_lock lock(state_->out_mutex);
    direct = state_->direct;
  }
  if (direct) co_return co_await direct->wait_writable();
  co_return std::error_code{};
}

void IcePacketSocket::go_direct_locked() {
  auto& st = *state_;
  st.may_go_direct = false;
  if (!st.polled_path) return;
  auto taken = st.polled_path->take_direct_udp();
  if (!taken) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(taken->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
    ::close(taken->fd);
    return;
  }
  asio::ip::udp::socket socket(st.ex);
  boost::system::error_code ec;
  socket.assign(ss.ss_family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), taken->fd, ec);
  if (ec) {
    ::close(taken->fd);
    return;
  }
  transport::quic::UdpPacketSocket::Options options;
  options.gso = transport::quic::gso_allowed_by_env();
  options.io_thread = false;  // already on the endpoint's executor
  auto direct = transport::quic::UdpPacketSocket::adopt(std::move(socket), options);
  {
    std::unique_lock lock(st.out_mutex);
    st.direct = std::move(direct);
    st.direct_remote = taken->remote;
  }
  // The path's queue now only tells of its end.
  auto [ended_tx, ended_rx] = runtime::unbounded_channel<core::Bytes>();
  st.end_task = runtime::spawn(st.ex, watch_path_end(std::exchange(st.in_rx, std::move(ended_rx)), state_));
}

std::expected<std::size_t, std::error_code> IcePacketSocket::receive_direct_locked(
    std::span<transport::quic::RecvSlot> slots) {
  auto& st = *state_;
  if (st.direct_ended) return std::unexpected(broken_pipe());
  for (;;) {
    auto got = st.direct->try_receive(slots);
    if (!got) return got;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < *got; ++i) {
      auto& slot = slots[i];
      // Only the selected peer's QUIC packets; the agent's keepalives and strangers are dropped.
      if (slot.from != st.direct_remote || not_quic(slot)) continue;
      if (kept != i) {
        auto& to = slots[kept];
        std::memcpy(to.buffer.data(), slot.buffer.data(), slot.len);
        to.len = slot.len;
        to.segment_size = slot.segment_size;
      }
      slots[kept].from = packet_socket_peer_addr();
      ++kept;
    }
    if (kept > 0) return kept;
  }
}

std::expected<std::size_t, std::error_code> IcePacketSocket::try_receive(
    std::span<transport::quic::RecvSlot> slots) {
  if (slots.empty()) return std::size_t{0};
  std::lock_guard lock(state_->in_mutex);
  if (state_->direct) return receive_direct_locked(slots);
  // Every datagram that is queued, up to one per slot: one wake-up of the endpoint's receive
  // loop serves a whole burst.
  auto& st = *state_;
  std::size_t filled = 0;
  while (filled < slots.size()) {
    auto item = st.in_rx.try_recv();
    while (item && item->empty()) item = st.in_rx.try_recv();  // a path's own queue may hold empty ones
    if (!item) {
      if (filled > 0) break;
      if (item.error() == runtime::TryRecvError::empty)
        return std::unexpected(std::make_error_code(std::errc::operation_would_block));
      if (st.closed_tx) {
        // The polled path's queue has ended and drained: its receive side failed.
        st.closed_tx->send(true);
        st.closed_tx.reset();
      }
      return std::unexpected(broken_pipe());
    }
    auto& slot = slots[filled++];
    std::size_t n = std::min(slot.buffer.size(), item->size());
    if (n > 0) std::memcpy(slot.buffer.data(), item->data(), n);
    slot.len = n;
    slot.segment_size = n;
    slot.from = packet_socket_peer_addr();
    // The peer's first datagram: it is past connection set-up, the path's socket may be taken
    // over (and then carries what follows).
    if (st.may_go_direct) {
      go_direct_locked();
      if (st.direct) break;
    }
  }
  return filled;
}

asio::awaitable<std::error_code> IcePacketSocket::wait_readable() {
  std::shared_ptr<transport::quic::UdpPacketSocket> direct;
  {
    std::lock_guard lock(state_->in_mutex);
    direct = state_->direct;
  }
  if (direct) co_return co_await direct->wait_readable();
  co_await state_->in_rx.ready();
  co_return std::error_code{};
}

void IcePacketSocket::close() {
  {
    std::unique_lock lock(state_->out_mutex);
    state_->out_tx.reset();
    state_->inline_path.reset();
    // Releasing the path ends a relay (its signalling pump), as the aborted tasks do.
    state_->polled_path.reset();
  }
  {
    std::lock_guard lock(state_->in_mutex);
    state_->in_rx.close();
    state_->closed_tx.reset();
  }
  state_->send_task.abort();
  state_->recv_task.abort();
  state_->end_task.abort();
  std::shared_ptr<transport::quic::UdpPacketSocket> direct;
  {
    // `direct` is read under either mutex, so it changes under both (in the receive side's
    // order: in_mutex, then out_mutex).
    std::lock_guard in_lock(state_->in_mutex);
    std::unique_lock out_lock(state_->out_mutex);
    direct = std::move(state_->direct);
  }
  if (direct) direct->close();
}

asio::awaitable<void> IcePacketSocket::wait_closed() {
  auto watch = state_->closed;
  while (!watch.borrow()) {
    if (!co_await watch.changed() && !watch.borrow()) {
      // The receive task is gone without a failure (the socket was closed): wait forever.
      runtime::Timer never(co_await asio::this_coro::executor, runtime::Timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
  }
}

bool IcePacketSocket::is_direct() const {
  std::shared_lock lock(state_->out_mutex);
  return state_->direct != nullptr;
}

std::string IcePacketSocket::debug_text() const {
  auto l = packet_socket_local_addr();
  auto r = packet_socket_peer_addr();
  return "PacketSocket(local=" + l.address().to_string() + ":" + std::to_string(l.port()) +
         ", remote=" + r.address().to_string() + ":" + std::to_string(r.port()) + ")";
}

asio::awaitable<IoResult<std::size_t>> IceDatagramPath::recv(std::span<std::uint8_t> buffer) {
  auto got = co_await connection_->recv(buffer);
  if (!got) co_return std::unexpected(IoError::other(got.error()));
  co_return *got;
}

asio::awaitable<IoResult<std::size_t>> IceDatagramPath::send(std::span<const std::uint8_t> datagram) {
  co_return send_now(datagram);
}

bool IceDatagramPath::may_go_direct() const {
  const auto pair = connection_->agent()->selected_pair();
  return pair && pair->local.type != CandidateType::Relay;
}

std::optional<DatagramPath::DirectUdp> IceDatagramPath::take_direct_udp() {
  auto taken = connection_->take_socket();
  if (!taken) return std::nullopt;
  return DirectUdp{taken->fd, taken->remote};
}

std::optional<runtime::Receiver<core::Bytes>> IceDatagramPath::take_inbound_queue() {
  return connection_->take_inbound_queue();
}

IoResult<std::size_t> DatagramPath::send_now(std::span<const std::uint8_t>) {
  return std::unexpected(IoError::other("send_now: not offered by this path"));
}

IoResult<std::size_t> IceDatagramPath::send_now(std::span<const std::uint8_t> datagram) {
  auto sent = connection_->send(datagram);
  if (!sent) return std::unexpected(IoError::other(sent.error()));
  return *sent;
}

}  // namespace nilvo::nat
