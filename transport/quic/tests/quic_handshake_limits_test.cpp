// Handshake limits of a serving endpoint: Retry when busy, caps on handshakes in progress, and
// a real client getting through a flood of forged connection attempts.

#include "transport/quic/tests/quic_fixture.hpp"
#include "transport/quic/testing/initial_flood.hpp"

#include <atomic>
#include <random>
#include <thread>

namespace nilvo::transport::quic::testing {
namespace {

class QuicHandshakeLimits : public QuicPair {
 protected:
  // A pinned transfer of `bytes` from a new client; "" when every byte arrived.
  asio::awaitable<std::string> transfer(std::size_t bytes) {
    auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), client_config(server_cert_.fingerprint));
    if (!c) co_return "connect: " + c.error();
    auto s = co_await server_ep_.accept();
    if (!s) co_return "accept: " + s.error();
    auto out = co_await c->open_bi();
    if (!out) co_return "open: " + out.error();
    const auto payload = random_bytes(bytes, 3);
    if (!co_await out->send.write_all(payload)) co_return "write failed";
    (void)out->send.finish();
    auto in = co_await s->accept_bi();
    if (!in) co_return "accept_bi: " + in.error();
    auto got = co_await read_all(in->recv);
    if (!got) co_return "read: " + got.error();
    if (*got != payload) co_return "the bytes differ";
    c->close(0, "done");
    co_return "";
  }
};

TEST_F(QuicHandshakeLimits, AlwaysRetryStillConnects) {
  auto cfg = server_config(client_cert_.fingerprint);
  cfg.handshakes.retry_above = 0;
  server_ep_ = bind(cfg);
  client_ep_ = bind(std::nullopt);
  EXPECT_EQ(run(transfer(256 * 1024)), "");
  const auto st = server_ep_.handshake_stats();
  EXPECT_EQ(st.retried, 1u);
  EXPECT_EQ(st.admitted, 1u);
  EXPECT_EQ(st.in_progress, 0u);
}

TEST_F(QuicHandshakeLimits, ForgedFloodStaysWithinTheCapsAndARealClientGetsThrough) {
  auto sender = RawUdpSender::open();
  if (!sender) GTEST_SKIP() << sender.error();
  auto maker = InitialMaker::create("nilvo/1");
  ASSERT_TRUE(maker) << maker.error();
  auto cfg = server_config(client_cert_.fingerprint);
  cfg.handshakes.retry_above = 16;
  cfg.handshakes.retry_above_per_address = 4;
  cfg.handshakes.max = 32;
  cfg.handshakes.max_per_address = 8;
  server_ep_ = bind(cfg);
  client_ep_ = bind(std::nullopt);
  const auto target = server_ep_.local_endpoint();

  // From random source ports of 127.0.0.1, the real client's own address.
  constexpr int kInitials = 3000;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::string flood_error;
  std::thread flood([&] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> port(1024, 65535);
    const auto from_ip = asio::ip::make_address_v4("127.0.0.1");
    for (int i = 0; i < kInitials; ++i) {
      auto pkt = maker->next(target);
      if (!pkt) {
        flood_error = pkt.error();
        break;
      }
      (void)sender->send({from_ip, static_cast<std::uint16_t>(port(rng))}, target, *pkt);
      most = std::max(most.load(), server_ep_.handshake_stats().in_progress);
      if (i % 50 == 49) std::this_thread::sleep_for(10ms);
    }
    done = true;
  });
  std::string result = run([&]() -> asio::awaitable<std::string> {
    co_await sleep_for(100ms);  // the flood is under way
    co_return co_await transfer(1u << 20);
  }());
  flood.join();
  EXPECT_EQ(flood_error, "");
  EXPECT_EQ(result, "");
  const auto st = server_ep_.handshake_stats();
  EXPECT_LE(st.peak, cfg.handshakes.max);
  EXPECT_LE(most.load(), cfg.handshakes.max);
  // Forged attempts from one address hold at most the per-address Retry threshold.
  EXPECT_LE(st.peak, cfg.handshakes.retry_above_per_address + 1);
  EXPECT_GT(st.retried, static_cast<std::uint64_t>(kInitials / 2));
  EXPECT_GE(st.admitted, 1u);
}

}  // namespace
}  // namespace nilvo::transport::quic::testing
