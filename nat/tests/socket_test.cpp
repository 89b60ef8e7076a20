// The packet socket over a scripted datagram path.

#include "nat/socket.hpp"
#include "nat/tests/support/nat_fixture.hpp"

#include <mutex>
#include <vector>

namespace nilvo::nat::testing {
namespace {

// A path whose receive side the test scripts: datagrams, then an optional failure.
class ScriptedPath final : public DatagramPath {
 public:
  ScriptedPath() {
    auto [tx, rx] = runtime::unbounded_channel<std::optional<core::Bytes>>();
    in_tx = std::move(tx);
    in_rx_ = std::move(rx);
    auto [stx, srx] = runtime::unbounded_channel<core::Bytes>();
    sent_tx_ = std::move(stx);
    sent = std::move(srx);
  }
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    auto item = co_await in_rx_.recv();
    if (!item || !*item) co_return std::unexpected(IoError::other("path gone"));
    auto n = std::min(buffer.size(), (*item)->size());
    std::copy_n((*item)->begin(), n, buffer.begin());
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> d) override {
    if (fail_send) co_return std::unexpected(IoError::other("send refused"));
    (void)sent_tx_.try_send(core::Bytes(d.begin(), d.end()));
    co_return d.size();
  }
  runtime::Sender<std::optional<core::Bytes>> in_tx;  // nullopt item: the path fails
  runtime::Receiver<core::Bytes> sent;
  std::atomic<bool> fail_send{false};

 private:
  runtime::Receiver<std::optional<core::Bytes>> in_rx_;
  runtime::Sender<core::Bytes> sent_tx_;
};

class PacketSocketTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
  std::shared_ptr<ScriptedPath> path_ = std::make_shared<ScriptedPath>();
  std::shared_ptr<PacketSocket> socket_ = make_packet_socket(rt_.executor(), path_);

  // One receive through the engine's interface, waiting for readiness first.
  asio::awaitable<std::expected<std::string, std::error_code>> receive(std::size_t cap = 64) {
    std::vector<std::uint8_t> buf(cap);
    std::array<transport::quic::RecvSlot, 2> slots{};
    slots[0].buffer = buf;
    slots[1].buffer = buf;
    for (;;) {
      auto r = socket_->try_receive(slots);
      if (r) {
        EXPECT_EQ(*r, 1u);
        EXPECT_EQ(slots[0].from, packet_socket_peer_addr());
        EXPECT_EQ(slots[0].segment_size, slots[0].len);
        co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(slots[0].len));
      }
      if (!transport::quic::is_would_block(r.error())) co_return std::unexpected(r.error());
      co_await socket_->wait_readable();
    }
  }

  // The path queued "", "ab", "cdef" and then failed: "ab", "cde" (cut to 3), then "link closed".
  asio::awaitable<void> expect_queued_then_link_closed() {
    auto first = co_await receive();
    EXPECT_EQ(first.value_or("?"), "ab");
    auto cut = co_await receive(3);
    EXPECT_EQ(cut.value_or("?"), "cde");
    auto end = co_await receive();
    CO_ASSERT(!end);
    EXPECT_EQ(end.error(), std::make_error_code(std::errc::broken_pipe));
  }
};

TEST_F(PacketSocketTest, SkipsEmptyDatagramsAndDeliversQueuedOnesBeforeLinkClosed) {
  ASSERT_TRUE(path_->in_tx.try_send(core::Bytes{}));
  ASSERT_TRUE(path_->in_tx.try_send(core::Bytes{'a', 'b'}));
  ASSERT_TRUE(path_->in_tx.try_send(core::Bytes{'c', 'd', 'e', 'f'}));
  ASSERT_TRUE(path_->in_tx.try_send(std::nullopt));
  rt_.block_on([&]() -> asio::awaitable<void> {
    co_await socket_->wait_closed();  // the path failed: resolves
    co_await socket_->wait_closed();  // and again at once for a new watcher
    co_await expect_queued_then_link_closed();
  }());
  EXPECT_EQ(link_closed_error().text, "link closed");
  EXPECT_EQ(link_closed_error().code, std::make_error_code(std::errc::broken_pipe));
}

TEST_F(PacketSocketTest, SendsInOrderUntilThePathRefuses) {
  std::array<std::uint8_t, 3> one{1, 2, 3};
  std::array<std::uint8_t, 1> two{4};
  std::array<std::span<const std::uint8_t>, 2> batch{std::span<const std::uint8_t>(one),
                                                     std::span<const std::uint8_t>(two)};
  rt_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await socket_->wait_writable());
    auto r = socket_->try_send(packet_socket_peer_addr(), batch);
    EXPECT_EQ(r.value_or(0), 2u);
    auto a = co_await path_->sent.recv();
    auto b = co_await path_->sent.recv();
    EXPECT_EQ(a, core::Bytes(one.begin(), one.end()));
    EXPECT_EQ(b, core::Bytes(two.begin(), two.end()));
    path_->fail_send = true;
    (void)socket_->try_send(packet_socket_peer_addr(), batch);  // ends the send task
    std::expected<std::size_t, std::error_code> later;
    for (int i = 0; i < 200; ++i) {
      later = socket_->try_send(packet_socket_peer_addr(), batch);
      if (!later) break;
      co_await sleep_for(5ms);
    }
    CO_ASSERT(!later);
    EXPECT_EQ(later.error(), std::make_error_code(std::errc::broken_pipe));
    // The receive side is unaffected.
    (void)path_->in_tx.try_send(core::Bytes{'z'});
    auto got = co_await receive();
    EXPECT_EQ(got.value_or("?"), "z");
  }());
}

// A path offering both fast paths: a send that never waits and its own inbound queue, which the
// socket polls directly (the queue's end is the path's receive failure).
class QueuedPath final : public DatagramPath {
 public:
  QueuedPath() {
    auto [tx, rx] = runtime::unbounded_channel<core::Bytes>();
    in_tx = std::move(tx);
    in_rx_ = std::move(rx);
  }
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "recv called on a path whose queue was taken";
    co_return std::unexpected(IoError::other("unexpected"));
  }
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> d) override {
    ADD_FAILURE() << "send called on a path that sends at once";
    co_return d.size();
  }
  bool sends_at_once() const override { return true; }
  IoResult<std::size_t> send_now(std::span<const std::uint8_t> d) override {
    if (fail_send) return std::unexpected(IoError::other("send refused"));
    std::lock_guard lock(mutex);
    sent.emplace_back(d.begin(), d.end());
    return d.size();
  }
  std::optional<runtime::Receiver<core::Bytes>> take_inbound_queue() override { return std::move(in_rx_); }

  std::optional<runtime::Sender<core::Bytes>> in_tx;  // reset: the path fails
  std::mutex mutex;
  std::vector<core::Bytes> sent;
  std::atomic<bool> fail_send{false};

 private:
  runtime::Receiver<core::Bytes> in_rx_;
};

TEST_F(PacketSocketTest, PolledQueueAndInlineSendKeepTheSocketsRules) {
  auto path = std::make_shared<QueuedPath>();
  std::weak_ptr<QueuedPath> weak = path;
  socket_ = make_packet_socket(rt_.executor(), path);
  ASSERT_TRUE(path->in_tx->try_send(core::Bytes{}));
  ASSERT_TRUE(path->in_tx->try_send(core::Bytes{'a', 'b'}));
  ASSERT_TRUE(path->in_tx->try_send(core::Bytes{'c', 'd', 'e', 'f'}));
  std::array<std::uint8_t, 3> one{1, 2, 3};
  std::array<std::span<const std::uint8_t>, 2> batch{std::span<const std::uint8_t>(one),
                                                     std::span<const std::uint8_t>(one)};
  rt_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_EQ(socket_->try_send(packet_socket_peer_addr(), batch).value_or(0), 2u);
    {
      std::lock_guard lock(path->mutex);
      EXPECT_EQ(path->sent, (std::vector<core::Bytes>{{1, 2, 3}, {1, 2, 3}}));
    }
    path->fail_send = true;
    auto refused = socket_->try_send(packet_socket_peer_addr(), batch);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::broken_pipe));
    path->fail_send = false;  // a failed send side stays failed
    EXPECT_FALSE(socket_->try_send(packet_socket_peer_addr(), batch));

    path->in_tx.reset();  // the path fails; what it queued is still delivered, empty ones skipped
    co_await expect_queued_then_link_closed();
    co_await socket_->wait_closed();
    co_await socket_->wait_closed();
  }());
  path.reset();
  socket_->close();
  EXPECT_TRUE(weak.expired());  // closing releases the path
}

TEST_F(PacketSocketTest, DroppingTheSocketReleasesThePath) {
  rt_.start();
  std::weak_ptr<ScriptedPath> weak = path_;
  path_.reset();
  socket_.reset();
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace nilvo::nat::testing
