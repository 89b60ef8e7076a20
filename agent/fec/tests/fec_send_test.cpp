/*
 * Runs the sender lane, fec_send_via, against a scripted receiver and checks how it ends. One test
 * decodes real QUIC datagrams; the others swap the datagram plane for a lambda and steer the lane
 * by control frames alone. The fixture writes a random file with a matching manifest, and args()
 * ties both to a control channel: tests push frames in at one end while the lane reads the other.
 * Helper tasks capture test locals by reference, so they are joined before those locals go away.
 */
#include "agent/fec/fec_decoders.hpp"
#include "agent/fec/fec_send.hpp"
#include "agent/fec/tests/support/send_args.hpp"

#include "core/integrity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tests/testkit/link_pair.hpp"
#include "transport/quic/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Frames = runtime::Sender<transport::IoResult<transport::ControlFrame>>;

constexpr std::int64_t kChunk = 1 << 20;
const FileNonce kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

transport::ControlFrame frame(transport::MessageKind kind, const std::string& body) {
  return transport::ControlFrame{static_cast<std::uint8_t>(kind), std::vector<std::uint8_t>(body.begin(), body.end())};
}

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class FecSend : public ::testing::Test {
 protected:
  // Call this before args(), which reads dir_ and manifest_. The fixed seed gives the same bytes
  // on each run. An ASSERT here leaves only this helper, not the test that called it.
  void make_file(std::int64_t size) {
    char tmpl[] = "/tmp/nilvo-fec-send-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::mt19937 rng(5);
    data_.resize(static_cast<std::size_t>(size));
    for (auto& b : data_) b = static_cast<std::uint8_t>(rng());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a lane opens the file.
    std::ofstream(dir_ / "f.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
    manifest_.size = size;
    manifest_.chunk_size = kChunk;
    // Rounds up so that a short tail counts as a chunk: 3 * kChunk + 300 KiB + 17 bytes gives 4.
    manifest_.chunk_count = (size + kChunk - 1) / kChunk;
  }
  void TearDown() override {
    pair_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  FecSendArgs args() { return testing::fec_send_args(dir_ / "f.bin", manifest_, kNonce, &control_rx_); }

  // Declared first and so destroyed last: the links and the channel go while the runtime still
  // exists.
  runtime::Runtime rt_{runtime::Runtime::Options{4}};
  testkit::LinkPair pair_;
  std::filesystem::path dir_;
  std::vector<std::uint8_t> data_;
  FileManifest manifest_;
  std::pair<Frames, runtime::Receiver<transport::IoResult<transport::ControlFrame>>> control_ =
      runtime::unbounded_channel<transport::IoResult<transport::ControlFrame>>();
  Frames& control_tx_ = control_.first;
  runtime::Receiver<transport::IoResult<transport::ControlFrame>>& control_rx_ = control_.second;
};

// A receiver over real QUIC datagrams: decodes every chunk, acknowledges it, asks for stalled
// chunks every 100 ms and reports Done once the file is whole.
TEST_F(FecSend, DeliversAFileOverQuicDatagramsWithLossAndRepairs) {
  make_file(3 * kChunk + 300 * 1024 + 17);
  auto made = testkit::make_quic_link_pair(rt_);
  ASSERT_TRUE(made) << made.error();
  pair_ = std::move(*made);
  auto a = args();
  // Taken before the arguments are moved into the lane, because the counters are read after it has
  // ended.
  auto schedule = a.schedule;
  auto progress = a.progress;
  auto sender_conn = transport::quic_connection(*pair_.dialer);
  auto receiver_conn = transport::quic_connection(*pair_.listener);
  ASSERT_TRUE(sender_conn && receiver_conn);

  FecDecoderTable table(kNonce, static_cast<std::uint64_t>(manifest_.size), kChunk,
                        static_cast<std::uint64_t>(manifest_.chunk_count));
  // Guards the table, the marks and the counters, which two tasks share. Each loop body takes the
  // lock after its await and drops it before the next one; do not await while holding it.
  std::mutex mu;
  std::vector<bool> marked(static_cast<std::size_t>(manifest_.chunk_count), false);
  std::size_t done = 0;
  int nacks = 0;
  bool mismatch = false;
  auto is_marked = [&](std::uint64_t i) { return bool(marked[i]); };

  auto receive = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await receiver_conn->read_datagram();
      if (!d) co_return;
      std::lock_guard lock(mu);
      auto r = table.accept(*d, is_marked);
      if (r.kind != FecAccepted::Kind::decoded) continue;
      const auto off = r.chunk * kChunk;
      // The length compared is that of r.bytes, so the short last chunk must come back at its true
      // 307217 bytes, not padded, or this would read past data_.
      mismatch |= !std::equal(r.bytes.begin(), r.bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(off));
      marked[r.chunk] = true;
      ++done;
      control_tx_.try_send(frame(transport::MessageKind::Ack, write_ack(Ack{static_cast<std::int64_t>(r.chunk), 0, {}})));
      // Queued behind the last chunk's Ack, so the lane reads that Ack before it is told to
      // finish.
      if (done == marked.size()) control_tx_.try_send(frame(transport::MessageKind::Done, write_done(Done{true, {}, {}})));
    }
  };
  auto tick = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await nap(100ms);
      std::lock_guard lock(mu);
      auto asks = table.tick(is_marked);
      if (asks.empty()) continue;
      ++nacks;
      control_tx_.try_send(frame(transport::MessageKind::FecNack, write_fec_nack(FecNack{asks})));
    }
  };
  // A coroutine lambda reaches its captures through the closure object. Both closures are named
  // locals so that they outlive their tasks; spawning from a temporary would leave dangling
  // captures.
  auto receiver = rt_.spawn(receive());
  auto ticker = rt_.spawn(tick());

  FecSendOptions options;
  options.repairs = 20;
  options.drop_every = 3;  // a third of every first sending is lost
  FecDatagramSend send = [sender_conn](std::span<const std::uint8_t> d)
      -> asio::awaitable<std::expected<void, std::string>> { co_return co_await sender_conn->send_datagram(d); };
  auto result = rt_.block_on(fec_send_via(std::move(a), send, options));
  // The ticker never returns by itself and the receiver only when a read fails, so a join without
  // the abort could hang.
  receiver.abort();
  ticker.abort();
  (void)rt_.block_on(receiver.join());
  (void)rt_.block_on(ticker.join());
  // The first check comes after both joins: a failed ASSERT returns at once and would otherwise
  // destroy locals still in use. It also makes reading done and nacks without the lock sound.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(done, marked.size());
  EXPECT_FALSE(mismatch);
  EXPECT_GT(nacks, 0);
  EXPECT_EQ(schedule->remaining_chunks.load(), 0);
  EXPECT_EQ(progress->done_chunks.load(), static_cast<std::uint64_t>(manifest_.chunk_count));
}

// Fake datagram plane that loses everything: only control frames decide the lane's end.
FecDatagramSend black_hole() {
  // Reports success for each datagram, so the lane sees loss and not a send error.
  return [](std::span<const std::uint8_t>) -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };
}

TEST_F(FecSend, EndsAsTheReceiverSays) {
  make_file(4 * kChunk);
  struct Case {
    std::vector<transport::ControlFrame> frames;
    bool close;
    std::optional<std::string> error;
  };
  // Unrelated or unreadable frames are passed over, and the next frame decides. The pause code is
  // matched with its case: "paused" yields the sentinel, "Paused" an ordinary peer error.
  const std::vector<Case> cases = {
      {{frame(transport::MessageKind::SpeedTest, "{\"size\":1}"), frame(transport::MessageKind::Done, write_done(Done{true, {}, {}}))},
       false,
       std::nullopt},
      {{frame(transport::MessageKind::Ack, "not json"), frame(transport::MessageKind::Done, write_done(Done{false, {}, {}}))},
       false,
       "receiver reported root-hash mismatch"},
      {{frame(transport::MessageKind::ProtoError, "{\"code\":\"paused\",\"message\":\"paused by client\"}")},
       false,
       std::string(kFecPausedSentinel)},
      {{frame(transport::MessageKind::FecNack, "garbage"), frame(transport::MessageKind::ProtoError, "{\"code\":\"Paused\",\"message\":\"x\"}")},
       false,
       read_peer_error("{\"code\":\"Paused\",\"message\":\"x\"}")},
      {{}, true, "control closed: control stream ended"},
  };
  for (const auto& c : cases) {
    auto a = args();
    // A fresh channel per case keeps unread frames from reaching the next one. Its frames are
    // queued before the lane starts.
    auto [tx, rx] = runtime::unbounded_channel<transport::IoResult<transport::ControlFrame>>();
    for (const auto& f : c.frames) tx.try_send(f);
    // Dropping the only sender closes the channel; in the other cases it stays open, so only a
    // frame can end the lane.
    if (c.close) tx.reset();
    a.control = &rx;
    auto result = rt_.block_on(fec_send_via(std::move(a), black_hole(), FecSendOptions{}));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
}

TEST_F(FecSend, WindowDoesNotStallForeverWithoutAcks) {
  make_file(6 * kChunk);
  auto a = args();
  auto schedule = a.schedule;
  FecSendOptions options;
  options.window_stall = 200ms;
  // Done is sent only once all 6 chunks have left the schedule. With no Acks coming, a window that
  // never reopened would keep the count above zero and the test would hang.
  auto finish = [&]() -> asio::awaitable<void> {
    while (schedule->remaining_chunks.load() > 0) co_await nap(20ms);
    control_tx_.try_send(frame(transport::MessageKind::Done, write_done(Done{true, {}, {}})));
  };
  auto watcher = rt_.spawn(finish());
  auto result = rt_.block_on(fec_send_via(std::move(a), black_hole(), options));
  // If the lane failed early, the watcher would still be polling, and the join needs this abort.
  watcher.abort();
  (void)rt_.block_on(watcher.join());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(schedule->remaining_chunks.load(), 0);
}

// FecNacks that wait while the lane sends repairs are taken together: a newer request for a
// chunk replaces the one not yet begun instead of adding to it.
TEST_F(FecSend, NewerFecNackReplacesRepairsNotYetBegun) {
  make_file(kChunk);  // 2 blocks of 512 symbols; the first sending's repair has ESI 512
  std::atomic<int> repairs{0};
  FecDatagramSend counting = [&repairs](std::span<const std::uint8_t> d)
      -> asio::awaitable<std::expected<void, std::string>> {
    // ESIs up to 512 belong to the first sending, so only repairs sent on request are counted.
    if (parse_fec_datagram(d)->esi > 512) repairs.fetch_add(1);
    co_return std::expected<void, std::string>{};
  };
  const auto ask = [](std::uint32_t n) {
    return frame(transport::MessageKind::FecNack, write_fec_nack(FecNack{{{0, n}}}));
  };
  // All five requests wait before the lane starts. Adding them up would give 4 * 10 + 30 = 70
  // repairs instead of 40.
  for (int i = 0; i < 4; ++i) control_tx_.try_send(ask(10));
  control_tx_.try_send(ask(30));
  auto finish = [&]() -> asio::awaitable<void> {
    // Waits at most about 2 s for the expected count, then 200 ms more so that surplus repairs
    // would show up before Done ends the lane.
    for (int i = 0; i < 100 && repairs.load() < 40; ++i) co_await nap(20ms);
    co_await nap(200ms);
    control_tx_.try_send(frame(transport::MessageKind::Done, write_done(Done{true, {}, {}})));
  };
  auto watcher = rt_.spawn(finish());
  auto result = rt_.block_on(fec_send_via(args(), counting, FecSendOptions{}));
  (void)rt_.block_on(watcher.join());
  ASSERT_TRUE(result) << result.error();
  // The first request is answered at once (10); the four behind it become one of 30.
  EXPECT_EQ(repairs.load(), 40);
}

}  // namespace
}  // namespace nilvo::agent
