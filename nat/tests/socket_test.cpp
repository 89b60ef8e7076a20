// The packet socket over a scripted datagram path.

#include "nat/socket.hpp"
#include "nat/tests/support/nat_fixture.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace nilvo::nat::testing {
namespace {

// A path whose receive side the test scripts: datagrams, then an optional failure.
class ScriptedPath final : public DatagramPath {
 public:
  // Two channels join the test to the path: what goes into in_tx comes out of recv(), and what
  // send() accepts appears in sent. They are unbounded, so neither side has to wait for room.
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
    // A closed channel and a nullopt item both count as a failed path, so a test can fail it at an
    // exact point in the queue.
    if (!item || !*item) co_return std::unexpected(IoError::other("path gone"));
    // A datagram longer than the buffer is cut and its tail lost, as with a UDP socket.
    auto n = std::min(buffer.size(), (*item)->size());
    std::copy_n((*item)->begin(), n, buffer.begin());
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> d) override {
    // Checked before anything is recorded, so a refused datagram doesn't show up in sent.
    if (fail_send) co_return std::unexpected(IoError::other("send refused"));
    (void)sent_tx_.try_send(core::Bytes(d.begin(), d.end()));
    co_return d.size();
  }
  runtime::Sender<std::optional<core::Bytes>> in_tx;  // nullopt item: the path fails
  runtime::Receiver<core::Bytes> sent;
  // Atomic because the test sets it while the socket's send task may read it on another thread.
  std::atomic<bool> fail_send{false};

 private:
  runtime::Receiver<std::optional<core::Bytes>> in_rx_;
  runtime::Sender<core::Bytes> sent_tx_;
};

// Member order matters: the socket is built from the runtime's executor and the path, and being
// declared last it is destroyed before both.
class PacketSocketTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
  std::shared_ptr<ScriptedPath> path_ = std::make_shared<ScriptedPath>();
  std::shared_ptr<IcePacketSocket> socket_ = make_packet_socket(rt_.executor(), path_);

  // One datagram through the engine's interface (one slot), waiting for readiness first.
  asio::awaitable<std::expected<std::string, std::error_code>> receive(std::size_t cap = 64) {
    // Its size is the room offered to the datagram, so a small cap shows how a long one is cut.
    std::vector<std::uint8_t> buf(cap);
    std::array<transport::quic::RecvSlot, 1> slots{};
    slots[0].buffer = buf;
    for (;;) {
      // Would-block means nothing is queued yet: wait and try again, since waking up hands over no
      // data by itself. Any other error is final and goes to the caller.
      auto r = socket_->try_receive(slots);
      if (r) {
        EXPECT_EQ(*r, 1u);
        EXPECT_EQ(slots[0].from, packet_socket_peer_addr());
        // A segment size equal to the length marks the slot as one whole datagram, not several
        // joined together.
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
    // The empty datagram queued ahead of this one must be passed over without a result.
    EXPECT_EQ(first.value_or("?"), "ab");
    auto cut = co_await receive(3);
    // "cdef" meets a three-byte buffer, and the lost 'f' must not turn up in the next read.
    EXPECT_EQ(cut.value_or("?"), "cde");
    auto end = co_await receive();
    CO_ASSERT(!end);
    // The failure is reported only once the queue is drained.
    EXPECT_EQ(end.error(), std::make_error_code(std::errc::broken_pipe));
  }
};

TEST_F(PacketSocketTest, SkipsEmptyDatagramsAndDeliversQueuedOnesBeforeLinkClosed) {
  ASSERT_TRUE(path_->in_tx.try_send(core::Bytes{}));
  ASSERT_TRUE(path_->in_tx.try_send(core::Bytes{'a', 'b'}));
  ASSERT_TRUE(path_->in_tx.try_send(core::Bytes{'c', 'd', 'e', 'f'}));
  ASSERT_TRUE(path_->in_tx.try_send(std::nullopt));
  rt_.block_on([&]() -> asio::awaitable<void> {
    // Resolves while datagrams are still unread: closing tells watchers that the path has failed,
    // not that the data is gone.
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
    // An empty error code means the socket is ready to send.
    EXPECT_FALSE(co_await socket_->wait_writable());
    auto r = socket_->try_send(packet_socket_peer_addr(), batch);
    // Counts the datagrams accepted. The path's send() runs later in a task, so the test then
    // waits on the sent channel to see them arrive in order.
    EXPECT_EQ(r.value_or(0), 2u);
    auto a = co_await path_->sent.recv();
    auto b = co_await path_->sent.recv();
    EXPECT_EQ(a, core::Bytes(one.begin(), one.end()));
    EXPECT_EQ(b, core::Bytes(two.begin(), two.end()));
    path_->fail_send = true;
    (void)socket_->try_send(packet_socket_peer_addr(), batch);  // ends the send task
    std::expected<std::size_t, std::error_code> later;
    // The refusal happens in the send task, so a few more calls may still be accepted. The loop
    // allows about a second, 200 rounds of 5ms, for the error to reach try_send.
    for (int i = 0; i < 200; ++i) {
      later = socket_->try_send(packet_socket_peer_addr(), batch);
      if (!later) break;
      co_await sleep_for(5ms);
    }
    CO_ASSERT(!later);
    EXPECT_EQ(later.error(), std::make_error_code(std::errc::broken_pipe));
    // The receive side is unaffected.
    (void)path_->in_tx.try_send(core::Bytes{'z'});
    // A failed send side must not end receiving.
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
  // With the queue taken, the socket has no reason to call this, so any call fails the test. The
  // same goes for send() below.
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "recv called on a path whose queue was taken";
    co_return std::unexpected(IoError::other("unexpected"));
  }
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> d) override {
    ADD_FAILURE() << "send called on a path that sends at once";
    co_return d.size();
  }
  // Makes the socket call send_now() within try_send instead of handing the datagram to a task.
  bool sends_at_once() const override { return true; }
  IoResult<std::size_t> send_now(std::span<const std::uint8_t> d) override {
    if (fail_send) return std::unexpected(IoError::other("send refused"));
    // Runs on whichever thread calls try_send, so the list is locked here and where the test reads
    // it.
    std::lock_guard lock(mutex);
    sent.emplace_back(d.begin(), d.end());
    return d.size();
  }
  // Hands the receiver over for good: after this the socket is the queue's reader.
  std::optional<runtime::Receiver<core::Bytes>> take_inbound_queue() override { return std::move(in_rx_); }

  // Optional so that a test can destroy the sender. That closes the queue, which is how this path
  // reports its failure.
  std::optional<runtime::Sender<core::Bytes>> in_tx;  // reset: the path fails
  std::mutex mutex;
  std::vector<core::Bytes> sent;
  std::atomic<bool> fail_send{false};

 private:
  runtime::Receiver<core::Bytes> in_rx_;
};

// The fast paths must show the same behaviour as the scripted path: empty datagrams skipped, long
// ones cut, queued ones delivered before the error.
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
      // No wait is needed before this check, because the datagrams went out inside try_send
      // itself.
      EXPECT_EQ(path->sent, (std::vector<core::Bytes>{{1, 2, 3}, {1, 2, 3}}));
    }
    path->fail_send = true;
    auto refused = socket_->try_send(packet_socket_peer_addr(), batch);
    CO_ASSERT(!refused);
    // The same call reports the refusal, whereas the task-driven path shows it on a later one.
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::broken_pipe));
    path->fail_send = false;  // a failed send side stays failed
    EXPECT_FALSE(socket_->try_send(packet_socket_peer_addr(), batch));

    path->in_tx.reset();  // the path fails; what it queued is still delivered, empty ones skipped
    co_await expect_queued_then_link_closed();
    co_await socket_->wait_closed();
    co_await socket_->wait_closed();
  }());
  // After this the socket alone holds the path, so close() must let go of it at once, while the
  // socket object still exists.
  path.reset();
  socket_->close();
  EXPECT_TRUE(weak.expired());  // closing releases the path
}

TEST_F(PacketSocketTest, OneReceiveTakesEveryQueuedDatagramUpToTheSlots) {
  auto path = std::make_shared<QueuedPath>();
  socket_ = make_packet_socket(rt_.executor(), path);
  // The parentheses matter: Bytes(i, i) is i bytes of value i, while braces would give two bytes.
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(path->in_tx->try_send(core::Bytes(i, i)));
  std::array<std::array<std::uint8_t, 8>, 3> bufs{};
  std::array<transport::quic::RecvSlot, 3> slots{};
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = bufs[i];
  std::size_t next = 1;  // datagram k is k bytes of value k
  // Five datagrams meet three slots, so the first call returns 3 and the second 2. The datagram
  // number runs on across the calls, which proves that none is lost or out of order.
  for (std::size_t want : {3u, 2u}) {
    // The runtime is neither started nor entered in this test, so the socket has to read the queue
    // directly in the call.
    auto r = socket_->try_receive(slots);
    ASSERT_EQ(r.value_or(0), want);
    for (std::size_t i = 0; i < want; ++i, ++next) {
      EXPECT_EQ(slots[i].from, packet_socket_peer_addr());
      EXPECT_EQ(slots[i].len, next);
      EXPECT_EQ(slots[i].segment_size, next);
      EXPECT_EQ(bufs[i][0], next);
    }
  }
  auto empty = socket_->try_receive(slots);
  ASSERT_FALSE(empty);
  // An empty queue that is still open is not a failure; the caller is told to wait.
  EXPECT_TRUE(transport::quic::is_would_block(empty.error()));
  EXPECT_FALSE(socket_->framed_payload()) << "a network path's size is discovered";
  socket_->close();
}

// A path that carries datagrams in messages knows its size limit. The socket must pass it on
// unchanged, here 30000, so that the engine need not probe for it.
TEST_F(PacketSocketTest, AFramedPathsSizeReachesTheEngine) {
  class FramedPath final : public DatagramPath {
   public:
    asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t>) override {
      co_return std::unexpected(IoError::other("path gone"));
    }
    asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> d) override { co_return d.size(); }
    std::optional<std::size_t> framed_payload() const override { return 30000; }
  };
  socket_ = make_packet_socket(rt_.executor(), std::make_shared<FramedPath>());
  EXPECT_EQ(socket_->framed_payload(), 30000u);
  socket_->close();
}

TEST_F(PacketSocketTest, DroppingTheSocketReleasesThePath) {
  // No block_on runs here, so the runtime's threads must be started for the socket's tasks to wind
  // down.
  rt_.start();
  std::weak_ptr<ScriptedPath> weak = path_;
  path_.reset();
  socket_.reset();
  // The path may be released on a runtime thread after reset() returns, hence the polling, for
  // about a second at most.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

// A path over one real UDP socket that lets its socket be taken over (an ICE pair of host
// candidates, say): the first datagram comes through the path's queue, later ones straight from
// the socket, and only QUIC packets of the selected peer get through.
class DirectPath final : public DatagramPath {
 public:
  // One socket is the path's own, one belongs to the selected peer and one to an outsider. Port 0
  // lets the system pick free ports, so parallel runs don't collide.
  explicit DirectPath(asio::io_context& io) : local(io), peer(io), stranger(io) {
    for (auto* s : {&local, &peer, &stranger}) {
      s->open(asio::ip::udp::v4());
      s->bind({asio::ip::make_address("127.0.0.1"), 0});
    }
    auto [tx, rx] = runtime::unbounded_channel<core::Bytes>();
    in_tx = std::move(tx);
    in_rx_ = std::move(rx);
  }
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return std::unexpected(IoError::other("unexpected"));
  }
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> d) override { co_return d.size(); }
  bool sends_at_once() const override { return true; }
  IoResult<std::size_t> send_now(std::span<const std::uint8_t> d) override {
    // Counting here shows whether a datagram went through the path or straight out of the socket.
    ++sent_through_path;
    return d.size();
  }
  std::optional<runtime::Receiver<core::Bytes>> take_inbound_queue() override { return std::move(in_rx_); }
  // Tells the packet socket in advance that a takeover is possible; the handover itself happens in
  // take_direct_udp().
  bool may_go_direct() const override { return true; }
  std::optional<DirectUdp> take_direct_udp() override {
    ++takes;
    // Duplicates the descriptor, so the taker gets one of its own while local stays open. Both
    // refer to the same system socket and so to the same port. The peer's endpoint goes along
    // because packets from other senders must be dropped.
    return DirectUdp{::fcntl(local.native_handle(), F_DUPFD_CLOEXEC, 0), peer.local_endpoint()};
  }

  asio::ip::udp::socket local, peer, stranger;
  std::optional<runtime::Sender<core::Bytes>> in_tx;  // reset: the path fails
  std::atomic<int> sent_through_path{0};
  std::atomic<int> takes{0};

 private:
  runtime::Receiver<core::Bytes> in_rx_;
};

TEST_F(PacketSocketTest, DirectModeTakesThePathsSocketAfterThePeersFirstDatagram) {
  // This context is never run: the three sockets are used through blocking calls only.
  asio::io_context io;
  auto path = std::make_shared<DirectPath>(io);
  socket_ = make_packet_socket(rt_.executor(), path);
  std::array<std::uint8_t, 3> out{7, 8, 9};
  std::array<std::span<const std::uint8_t>, 1> batch{std::span<const std::uint8_t>(out)};
  // Every datagram the socket hands over in one wake-up, each slot with a buffer of its own.
  auto receive_all = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::array<std::array<std::uint8_t, 64>, 4> bufs{};
    std::array<transport::quic::RecvSlot, 4> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = bufs[i];
    for (;;) {
      auto r = socket_->try_receive(slots);
      if (r) {
        // One wake-up may bring one packet or several, so the caller has to gather until it has
        // what it expects.
        std::vector<std::string> got;
        for (std::size_t i = 0; i < *r; ++i) {
          EXPECT_EQ(slots[i].from, packet_socket_peer_addr());
          got.emplace_back(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(slots[i].len));
        }
        co_return got;
      }
      // The failure is returned as an entry, so the caller's loop still ends and its comparison
      // fails.
      if (!transport::quic::is_would_block(r.error())) co_return std::vector<std::string>{"error"};
      co_await socket_->wait_readable();
    }
  };
  // A STUN binding indication: type 0x0011, length 0, the magic cookie, a transaction id.
  std::vector<std::uint8_t> stun{0x00, 0x11, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // Eight bytes plus a 12-byte transaction id make the 20-byte STUN header; the length field of 0
  // means no attributes follow.
  stun.resize(20, 0x5a);
  // The first byte has its two top bits set, as a QUIC long header does, while a STUN message has
  // them clear. That lets the two share one port.
  const std::string quic = "\xc0quic-packet";
  const auto to_local = path->local.local_endpoint();
  rt_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_EQ(socket_->try_send(packet_socket_peer_addr(), batch).value_or(0), 1u);
    EXPECT_EQ(path->sent_through_path.load(), 1);
    // Until the peer's first datagram has come in, the path still does the sending.
    EXPECT_FALSE(socket_->is_direct());

    (void)path->in_tx->try_send(core::Bytes{'h', 'i'});
    auto first = co_await receive();
    EXPECT_EQ(first.value_or("?"), "hi");
    CO_ASSERT(socket_->is_direct());

    // The two packets to be dropped are sent first, so if either got through it would come ahead
    // of the expected ones and break the comparison.
    path->peer.send_to(asio::buffer(stun), to_local);
    path->stranger.send_to(asio::buffer(quic), to_local);
    path->peer.send_to(asio::buffer(quic), to_local);
    path->peer.send_to(asio::buffer(quic + "2"), to_local);
    std::vector<std::string> got;
    while (got.size() < 2) {
      auto more = co_await receive_all();
      got.insert(got.end(), more.begin(), more.end());
    }
    // The keepalive and the stranger's packet are dropped, the peer's packets kept in order.
    EXPECT_EQ(got, (std::vector<std::string>{quic, quic + "2"}));

    EXPECT_EQ(socket_->try_send(packet_socket_peer_addr(), batch).value_or(0), 1u);
    EXPECT_EQ(path->sent_through_path.load(), 1);  // the socket, not the path, carried it
    std::array<std::uint8_t, 16> buf{};
    asio::ip::udp::endpoint from;
    const auto n = path->peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(core::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), core::Bytes(out.begin(), out.end()));
    // The peer must see the same source address as before the takeover, or it would take the
    // packets for a stranger's.
    EXPECT_EQ(from, to_local);

    path->in_tx.reset();  // the path's end still closes the socket
    co_await socket_->wait_closed();
    // The queue's end still counts in direct mode, although data no longer comes through it.
    auto end = co_await receive();
    CO_ASSERT(!end);
    EXPECT_EQ(end.error(), std::make_error_code(std::errc::broken_pipe));
  }());
  // The takeover happens once; later traffic must not ask the path again.
  EXPECT_EQ(path->takes.load(), 1);
  socket_->close();
}

}  // namespace
}  // namespace nilvo::nat::testing
