#include "nat/socket.hpp"

#include "core/crypto.hpp"
#include "nat/ice_agent.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

struct PacketSocket::State {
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

}  // namespace

std::shared_ptr<PacketSocket> make_packet_socket(const asio::any_io_executor& ex, DatagramPathPtr path) {
  auto [closed_tx, closed_rx] = runtime::watch<bool>(false);
  auto state = std::make_shared<PacketSocket::State>(ex, closed_rx);
  if (path->sends_at_once()) {
    state->inline_path = path;
  } else {
    auto [out_tx, out_rx] = runtime::unbounded_channel<core::Bytes>();
    state->out_tx.emplace(std::move(out_tx));
    state->send_task = runtime::spawn(ex, send_task(path, std::move(out_rx)));
  }
  if (auto queue = path->take_inbound_queue()) {
    state->in_rx = std::move(*queue);
    state->polled_path = std::move(path);
    state->closed_tx.emplace(std::move(closed_tx));
  } else {
    auto [in_tx, in_rx] = runtime::unbounded_channel<core::Bytes>();
    state->in_rx = std::move(in_rx);
    state->recv_task = runtime::spawn(ex, receive_task(std::move(path), std::move(in_tx), std::move(closed_tx)));
  }
  return std::make_shared<PacketSocket>(std::move(state));
}

PacketSocket::PacketSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

PacketSocket::~PacketSocket() { close(); }

asio::any_io_executor PacketSocket::get_executor() { return state_->ex; }

transport::quic::UdpEndpoint PacketSocket::local_endpoint() const { return packet_socket_local_addr(); }

std::expected<std::size_t, std::error_code> PacketSocket::try_send(
    const transport::quic::UdpEndpoint&, std::span<const std::span<const std::uint8_t>> datagrams) {
  std::shared_lock lock(state_->out_mutex);
  auto& st = *state_;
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

asio::awaitable<std::error_code> PacketSocket::wait_writable() { co_return std::error_code{}; }

std::expected<std::size_t, std::error_code> PacketSocket::try_receive(
    std::span<transport::quic::RecvSlot> slots) {
  if (slots.empty()) return std::size_t{0};
  std::lock_guard lock(state_->in_mutex);
  auto item = state_->in_rx.try_recv();
  while (item && item->empty()) item = state_->in_rx.try_recv();  // a path's own queue may hold empty ones
  if (!item) {
    if (item.error() == runtime::TryRecvError::empty)
      return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    if (state_->closed_tx) {
      // The polled path's queue has ended and drained: its receive side failed.
      state_->closed_tx->send(true);
      state_->closed_tx.reset();
    }
    return std::unexpected(broken_pipe());
  }
  auto& slot = slots[0];
  std::size_t n = std::min(slot.buffer.size(), item->size());
  if (n > 0) std::memcpy(slot.buffer.data(), item->data(), n);
  slot.len = n;
  slot.segment_size = n;
  slot.from = packet_socket_peer_addr();
  return std::size_t{1};
}

asio::awaitable<std::error_code> PacketSocket::wait_readable() {
  co_await state_->in_rx.ready();
  co_return std::error_code{};
}

void PacketSocket::close() {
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
}

asio::awaitable<void> PacketSocket::wait_closed() {
  auto watch = state_->closed;
  while (!watch.borrow()) {
    if (!co_await watch.changed() && !watch.borrow()) {
      // The receive task is gone without a failure (the socket was closed): wait forever.
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
  }
}

std::string PacketSocket::debug_text() const {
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

IoResult<std::size_t> DatagramPath::send_now(std::span<const std::uint8_t>) {
  return std::unexpected(IoError::other("send_now: not offered by this path"));
}

IoResult<std::size_t> IceDatagramPath::send_now(std::span<const std::uint8_t> datagram) {
  auto sent = connection_->send(datagram);
  if (!sent) return std::unexpected(IoError::other(sent.error()));
  return *sent;
}

}  // namespace nilvo::nat
