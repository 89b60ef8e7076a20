#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>

#include "transport/tests/https_fixture.hpp"
#include "transport/frame.hpp"

namespace nilvo::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::HttpsPeers;

tcp::endpoint local(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// Control frames and many parallel streams with exact bytes, both ways of the control pair.
void exercise_link(HttpsPeers& p, const std::shared_ptr<HttpsLink>& dialer,
                   const std::shared_ptr<HttpsLink>& listener) {
  // Control connection: first open_bi / accept_bi, slot 0, a control frame each way.
  auto ctl = p.run(dialer->open_bi_inner());
  ASSERT_TRUE(ctl) << ctl.error();
  EXPECT_EQ(ctl->slot, 0u);
  auto lctl = p.run(listener->accept_bi());
  ASSERT_TRUE(lctl) << lctl.error();
  const std::string body = R"({"hello":1})";
  std::vector<std::uint8_t> b(body.begin(), body.end());
  ASSERT_TRUE(p.run(write_ctrl_frame(*ctl->writer, std::uint8_t{3}, b)));
  auto f = p.run(read_ctrl_frame(*lctl->reader));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, b);
  ASSERT_TRUE(p.run(write_ctrl_frame(*lctl->writer, std::uint8_t{4}, b)));
  auto g = p.run(read_ctrl_frame(*ctl->reader));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, 4);

  // 24 parallel data streams; each carries its id first, then a seeded pattern.
  testing::check_parallel_streams(p, dialer, listener, 24, 3 * 1024 * 1024 + 17, 100'000);

  // A unidirectional stream.
  auto uw = p.run(dialer->open_uni());
  ASSERT_TRUE(uw) << uw.error();
  ASSERT_TRUE(p.run(testing::send_pattern(**uw, 99, 5000, 777)));
  auto ur = p.run(listener->accept_uni());
  ASSERT_TRUE(ur) << ur.error();
  auto un = p.run(testing::recv_pattern(**ur, 99));
  ASSERT_TRUE(un) << un.error();
  EXPECT_EQ(*un, 5000u);

  // Both ends hold the same keying material and their peer's fingerprint.
  EXPECT_EQ(*dialer->sas_keying_material(), *listener->sas_keying_material());
  EXPECT_EQ(dialer->peer_fingerprint(), p.listener_cert.fingerprint);
  EXPECT_EQ(listener->peer_fingerprint(), p.dialer_cert.fingerprint);
  EXPECT_EQ(quic_connection(*dialer), nullptr);
  EXPECT_EQ(listener->lane_count(), 1u);
  EXPECT_EQ(dialer->lane_count(), 1u);
  EXPECT_TRUE(dialer->subflow_list().empty());
}

void expect_role_errors(HttpsPeers& p, const std::shared_ptr<HttpsLink>& dialer,
                        const std::shared_ptr<HttpsLink>& listener) {
  auto e1 = p.run(listener->open_bi());
  EXPECT_EQ(e1.error(), "https: open_bi is not supported on the listener (receiver) side");
  auto e2 = p.run(listener->open_uni());
  EXPECT_EQ(e2.error(), "https: open_uni is not supported on the listener (receiver) side");
  auto e3 = p.run(listener->open_bi_on(0));
  EXPECT_EQ(e3.error(), "https: open_bi_on is not supported on the listener (receiver) side");
  auto e4 = p.run(dialer->accept_bi());
  EXPECT_EQ(e4.error(), "https: accept_bi is not supported on the dialer (sender) side");
  auto e5 = p.run(dialer->accept_uni());
  EXPECT_EQ(e5.error(), "https: accept_uni is not supported on the dialer (sender) side");
  auto e6 = p.run(dialer->open_bi_on(2));
  EXPECT_EQ(e6.error(), "https: no bonded interface at slot 2");
}

TEST(HttpsLink, DirectLinkCarriesControlFramesAndParallelStreams) {
  HttpsPeers p;
  auto [port, pending] = p.listen_direct();
  auto dialer = p.run(dial_https_link(p.dial_input(local(port), false), p.client_cfg));
  ASSERT_TRUE(dialer) << dialer.error();
  auto listener = pending.get();
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE((*dialer)->peer_addr().has_value());
  EXPECT_TRUE((*listener)->peer_addr().has_value());
  exercise_link(p, *dialer, *listener);
  expect_role_errors(p, *dialer, *listener);

  // Warm pool: background dials fill it, a new stream takes one, and the one taken is dialed
  // again at once (the next stream finds it ready), never beyond the count asked for.
  (*dialer)->start_background_tasks(4);
  for (int i = 0; i < 200 && (*dialer)->warm_pool_size() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*dialer)->warm_pool_size(), 4u);
  auto s = p.run((*dialer)->open_bi());
  ASSERT_TRUE(s);
  EXPECT_LE((*dialer)->warm_pool_size(), 4u);
  for (int i = 0; i < 200 && (*dialer)->warm_pool_size() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*dialer)->warm_pool_size(), 4u);
  (*dialer)->start_background_tasks(4);  // nothing more: four are there
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*dialer)->warm_pool_size(), 4u);
  ASSERT_TRUE(p.run(testing::send_pattern(*s->writer, 5, 1000, 1000)));
  auto a = p.run((*listener)->accept_bi());
  ASSERT_TRUE(a);
  EXPECT_EQ(*p.run(testing::recv_pattern(*a->reader, 5)), 1000u);

  // close: closed completes, nothing else changes.
  (*dialer)->close(0, {});
  p.run((*dialer)->closed());
}

// The warm pool's dials run beside the link's own strand (that of the task that dialed the
// control connection, where the control stream's I/O completes): a dial's TLS handshake there
// held up every control frame behind it. With that strand held, the pool still fills.
TEST(HttpsLink, WarmDialsDoNotRunOnTheControlConnectionsStrand) {
  HttpsPeers p;
  auto [port, pending] = p.listen_direct();
  auto strand = asio::make_strand(p.io.get_executor());
  auto dialer = asio::co_spawn(strand, dial_https_link(p.dial_input(local(port), false), p.client_cfg),
                               asio::use_future)
                    .get();
  ASSERT_TRUE(dialer) << dialer.error();
  auto listener = pending.get();  // its accept loop lives with it
  ASSERT_TRUE(listener);
  std::promise<void> release;
  std::promise<void> holding;
  asio::post(strand, [&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  (*dialer)->start_background_tasks(2);
  for (int i = 0; i < 500 && (*dialer)->warm_pool_size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*dialer)->warm_pool_size(), 2u) << "the dials waited for the control connection's strand";
  release.set_value();
}

// One stream per file, files faster than a dial: from the second stream that finds the pool
// empty on, the pool is kept kWarmBurstDepth deep, so the next streams find a connection ready.
// A single stream racing its own dial leaves the pool at the count asked for.
TEST(HttpsLink, StreamsThatOutrunTheDialsDeepenTheWarmPool) {
  HttpsPeers p;
  auto [port, pending] = p.listen_direct();
  auto dialer = p.run(dial_https_link(p.dial_input(local(port), false), p.client_cfg));
  ASSERT_TRUE(dialer) << dialer.error();
  auto listener = pending.get();
  ASSERT_TRUE(listener);
  auto control = p.run((*dialer)->open_bi_inner());
  ASSERT_TRUE(control);
  auto listener_control = p.run((*listener)->accept_bi());
  ASSERT_TRUE(listener_control);
  auto wait_pool = [&](std::size_t n) {
    for (int i = 0; i < 500 && (*dialer)->warm_pool_size() < n; ++i) std::this_thread::sleep_for(10ms);
    return (*dialer)->warm_pool_size();
  };

  (*dialer)->start_background_tasks(1);
  auto first = p.run((*dialer)->open_bi());  // its dial is under way: one miss
  ASSERT_TRUE(first);
  EXPECT_EQ(wait_pool(1), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*dialer)->warm_pool_size(), 1u) << "one stream racing its dial deepened the pool";

  // Eight streams at once: one takes the pooled connection, the others find the pool empty (on a
  // busy machine a refill can land between two of them, but not between all seven).
  std::vector<std::future<LinkResult<BiStream>>> burst;
  for (int i = 0; i < 8; ++i) burst.push_back(p.start((*dialer)->open_bi()));
  std::vector<BiStream> opened;
  for (auto& f : burst) {
    auto s = f.get();
    ASSERT_TRUE(s) << s.error();
    opened.push_back(std::move(*s));
  }
  EXPECT_EQ(wait_pool(kWarmBurstDepth), kWarmBurstDepth);
  // Every stream still reaches the listener with its bytes.
  ASSERT_TRUE(p.run(testing::send_pattern(*first->writer, 7, 1000, 1000)));
  for (std::size_t i = 0; i < opened.size(); ++i)
    ASSERT_TRUE(p.run(testing::send_pattern(*opened[i].writer, 8 + i, 1000, 1000)));
  for (std::size_t i = 0; i < 1 + opened.size(); ++i) {
    auto a = p.run((*listener)->accept_bi());
    ASSERT_TRUE(a) << a.error();
    auto got = p.run(testing::read_all(*a->reader));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), 1000u);
  }
}

TEST(HttpsLink, ControlPairGoesToTheFirstCallerWhateverTheRole) {
  HttpsPeers p;
  auto [port, pending] = p.listen_direct();
  auto dialer = p.run(dial_https_link(p.dial_input(local(port), false), p.client_cfg));
  ASSERT_TRUE(dialer);
  auto listener = pending.get();
  ASSERT_TRUE(listener);
  auto lc = p.run((*listener)->open_bi());  // listener role, but the control pair is there
  ASSERT_TRUE(lc) << lc.error();
  auto dc = p.run((*dialer)->accept_bi());
  ASSERT_TRUE(dc) << dc.error();
  ASSERT_TRUE(p.run(testing::send_pattern(*dc->writer, 1, 100, 100)));
  EXPECT_EQ(*p.run(testing::recv_pattern(*lc->reader, 1)), 100u);
}

TEST(HttpsLink, WrongOrMissingCertificateIsRefused) {
  HttpsPeers p;
  auto [port, pending] = p.listen_direct();
  // The dialer pins a fingerprint the listener's certificate does not have.
  auto wrong = p.dial_input(local(port), false);
  wrong.peer_fingerprint = std::string(64, 'a');
  auto bad_cfg = tls_client_config(p.dialer_cert, wrong.peer_fingerprint);
  ASSERT_TRUE(bad_cfg);
  auto r = p.run(dial_https_link(wrong, *bad_cfg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "https tls: " + std::string(kPinMismatchText));

  // A dialer without a client certificate, or with a stranger's, never gets a link: the
  // listener refuses it, and whatever the dialer reads ends without data.
  auto refused = [&](TlsConfigPtr cfg) {
    auto r = p.run(dial_https_link(p.dial_input(local(port), false), cfg));
    if (!r) return;  // refused during the handshake
    auto s = p.run((*r)->open_bi());
    ASSERT_TRUE(s);
    auto got = p.run(testing::read_all(*s->reader));
    EXPECT_FALSE(got.has_value() && !got->empty());
  };
  const std::string alpn(kAlpnNilvo);
  auto nocert = tls_client_config_pinned(
      p.listener_cert.fingerprint,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()));
  ASSERT_TRUE(nocert);
  refused(*nocert);
  auto stranger = self_signed_cert();
  ASSERT_TRUE(stranger);
  auto scfg = tls_client_config(*stranger, p.listener_cert.fingerprint);
  ASSERT_TRUE(scfg);
  refused(*scfg);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
}

TEST(HttpsLink, LaneChoiceAndBoost) {
  struct Case {
    std::optional<std::string> text;
    unsigned want;
  };
  const Case cases[] = {{"8", 8}, {"9", 0}, {"+3", 3}, {"-1", 0}, {" 3", 0},
                        {"", 0},  {"007", 7}, {std::nullopt, 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_lane0_boost(c.text), c.want) << c.text.value_or("<unset>");
  const std::size_t want[] = {0, 0, 0, 1, 0, 0};
  for (std::uint64_t c = 0; c < 6; ++c) EXPECT_EQ(lane_position(c, 2, 2), want[c]) << c;
  for (std::uint64_t c = 0; c < 5; ++c) EXPECT_EQ(lane_position(c, 1, 0), 0u);
  EXPECT_EQ(lane_position(3, 3, 0), 0u);
  EXPECT_EQ(lane_position(4, 3, 0), 1u);
}

}  // namespace
}  // namespace nilvo::transport
