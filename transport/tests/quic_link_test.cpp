// QuicLink over a pinned loopback QUIC connection.

#include <algorithm>
#include <array>

#include "transport/quic/tests/quic_fixture.hpp"
#include "transport/live_links.hpp"
#include "transport/quic_link.hpp"

namespace nilvo::transport::quic::testing {
namespace {

// Joins the base fixture's connected client and server with a QuicLink at each end. The links are
// held as Link pointers, so the tests go through the interface that callers use.
class QuicLinkTest : public QuicPair {
 protected:
  void make_links() {
    auto [c, s] = connect_pair();
    ASSERT_TRUE(c && s);
    client_link_ = std::make_shared<QuicLink>(c, client_ep_);
    server_link_ = std::make_shared<QuicLink>(s, server_ep_);
  }
  // The links hold connections and endpoints of the base fixture, so they are let go before it
  // takes its own parts down.
  void TearDown() override {
    client_link_.reset();
    server_link_.reset();
    QuicPair::TearDown();
  }
  std::shared_ptr<Link> client_link_, server_link_;
};

TEST_F(QuicLinkTest, BothEndsOpenAndAcceptAndReportIdentity) {
  make_links();
  run([&]() -> asio::awaitable<void> {
    // Both ends open before either accepts, which shows that neither side is tied to a dialing or
    // accepting role. Each then writes a byte, because opening a QUIC stream sends nothing by
    // itself and the peer learns of it from the first frame.
    auto a = co_await client_link_->open_bi();
    auto b = co_await server_link_->open_bi();
    CO_ASSERT(a && b);
    { auto ok_ = co_await write_all(*a->writer, bytes_of("c")); EXPECT_TRUE(ok_); }
    { auto ok_ = co_await write_all(*b->writer, bytes_of("s")); EXPECT_TRUE(ok_); }
    auto at_server = co_await server_link_->accept_bi();
    auto at_client = co_await client_link_->accept_bi();
    CO_ASSERT(at_server && at_client);
    { auto got_ = co_await read_text(*at_server->reader, 1); EXPECT_EQ(got_, "c"); }
    { auto got_ = co_await read_text(*at_client->reader, 1); EXPECT_EQ(got_, "s"); }

    auto inner = co_await open_bi_inner(*client_link_);
    CO_ASSERT(inner);
    EXPECT_EQ(inner->slot, 0u);
    // A plain QUIC link has one lane, so asking for lane 7 is no error: the stream opens and
    // reports slot 0.
    auto on = co_await open_bi_on(*client_link_, 7);
    CO_ASSERT(on);
    EXPECT_EQ(on->slot, 0u);

    // Uni streams both ways.
    auto w = co_await server_link_->open_uni();
    CO_ASSERT(w);
    { auto ok_ = co_await write_all(**w, bytes_of("uni")); EXPECT_TRUE(ok_); }
    { auto ok_ = co_await (*w)->finish(); EXPECT_TRUE(ok_); }
    auto r = co_await client_link_->accept_uni();
    CO_ASSERT(r);
    { auto got_ = co_await read_text(**r, 3); EXPECT_EQ(got_, "uni"); }
  }());
  EXPECT_EQ(lane_count(*client_link_), 1u);
  EXPECT_TRUE(subflow_list(*client_link_).empty());
  start_background_tasks(*client_link_, 8);
  EXPECT_NE(quic_connection(*client_link_), nullptr);
  EXPECT_EQ(client_link_->peer_fingerprint(), server_cert_.fingerprint);
  EXPECT_EQ(server_link_->peer_fingerprint(), client_cert_.fingerprint);
  // Each end derives this from its own side of the TLS session, so equal values mean both sit on
  // the same session with nobody in between.
  auto m1 = client_link_->sas_keying_material();
  auto m2 = server_link_->sas_keying_material();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, *m2);
}

TEST_F(QuicLinkTest, FinishTwiceFailsWithClosedStream) {
  make_links();
  run([&]() -> asio::awaitable<void> {
    auto a = co_await client_link_->open_bi();
    CO_ASSERT(a);
    { auto ok_ = co_await a->writer->finish(); EXPECT_TRUE(ok_); }
    // The second finish must come back as an error value of kind Other, while a flush after the
    // finish still succeeds.
    auto again = co_await a->writer->finish();
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().kind, IoErrorKind::Other);
    EXPECT_EQ(again.error().text, "closed stream");
    { auto ok_ = co_await a->writer->flush(); EXPECT_TRUE(ok_); }
  }());
}

TEST_F(QuicLinkTest, CloseReachesPendingAcceptOfThePeer) {
  make_links();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A second owner in this coroutine's frame keeps the link alive while the spawned accept is
    // using it.
    auto server = server_link_;
    auto pending = asio::co_spawn(ex, server->accept_bi(), asio::use_future);
    // Gives the accept time to start waiting, so that the close has to wake it and not merely fail
    // a later call.
    co_await sleep_for(20ms);
    static constexpr std::string_view kReason = "SAS not confirmed";
    client_link_->close(0, std::span(reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
    co_await client_link_->closed();
    co_await client_link_->closed();  // at once when already closed
    // Polls with short sleeps, at most about 2.5 s, since blocking on the future here would hold a
    // runtime thread that the accept may need to finish.
    for (int i = 0; i < 500 && pending.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(5ms);
    auto r = pending.get();
    CO_ASSERT(!r);
    EXPECT_EQ(r.error(), "closed by peer: SAS not confirmed (code 0)");
    co_await server_link_->closed();
    // The end that closed the link cannot open streams on it any more either.
    auto open = co_await client_link_->open_bi();
    EXPECT_FALSE(open);
  }());
}

// A program that is stopped closes its tracked links with "stopped by <signal>": the peer's
// reads end at once with that reason, released links are not touched, and each link is closed
// only once.
TEST_F(QuicLinkTest, StoppedProgramClosesItsLiveLinksWithTheReason) {
  make_links();
  track_live_link(client_link_);
  {
    // Tracked and then destroyed at the end of this block. Tracking must not keep a link alive, so
    // this one adds nothing to the count of 1 expected below.
    auto gone = std::make_shared<QuicLink>(quic::Connection{}, client_ep_);
    track_live_link(gone);
  }
  run([&]() -> asio::awaitable<void> {
    auto a = co_await client_link_->open_bi();
    CO_ASSERT(a);
    { auto ok_ = co_await write_all(*a->writer, bytes_of("x")); EXPECT_TRUE(ok_); }
    // The stream is accepted and read once before the stop, so the failing read below is on a
    // stream known to work.
    auto at_server = co_await server_link_->accept_bi();
    CO_ASSERT(at_server);
    { auto got_ = co_await read_text(*at_server->reader, 1); EXPECT_EQ(got_, "x"); }
    // The server's link was never tracked, so the client's is the one closed here. The second call
    // finds it already dealt with and returns 0.
    EXPECT_EQ(close_live_links("SIGTERM"), 1u);
    EXPECT_EQ(close_live_links("SIGTERM"), 0u);
    std::array<std::uint8_t, 16> buf{};
    auto r = co_await at_server->reader->read(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().text, "closed by peer: stopped by SIGTERM (code 0)");
    co_await server_link_->closed();
  }());
  // The connection keeps the bare reason, without the "closed by peer" wording that the link's
  // error text puts around it. The prefix with no signal name after it does not count as a stop.
  auto reason = quic_connection(*server_link_)->close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, CloseReason::Kind::PeerApplication);
  EXPECT_TRUE(is_stopped_reason(reason->reason));
  EXPECT_FALSE(is_stopped_reason("transfer failed"));
  EXPECT_FALSE(is_stopped_reason("stopped by "));
}

// A stop notice says the reason before its link is closed (the way an HTTPS session tells its
// peer); a notice that does not end is given up at the limit; then every link is closed.
TEST_F(QuicLinkTest, StopNoticesSpeakBeforeTheLinksClose) {
  make_links();
  std::string said;
  bool open_while_said = false;
  // Neither link is passed to track_live_link, yet the stop below counts 2: setting a notice is
  // enough to have a link closed. The lambda writes to locals of the test body, which outlive the
  // run.
  set_stop_notice(client_link_, [&](std::string reason) -> asio::awaitable<void> {
    said = std::move(reason);
    // No close reason yet means the notice ran while its connection was still open.
    open_while_said = !quic_connection(*client_link_)->close_reason();
    co_return;
  });
  // Sleeps 30 s against a limit of 200 ms, so the 5 s bound below holds only if the notice is
  // abandoned.
  set_stop_notice(server_link_, [](std::string) -> asio::awaitable<void> { co_await sleep_for(std::chrono::seconds(30)); });
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await stop_live_links("SIGINT", std::chrono::milliseconds(200)), 2u);
    co_await client_link_->closed();
    co_await server_link_->closed();
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(said, "stopped by SIGINT");
  EXPECT_TRUE(open_while_said);
}

TEST(PeerStoppedError, ReadsAsAQuicCloseWithTheReason) {
  EXPECT_EQ(peer_stopped_error("stopped by SIGTERM"), "closed by peer: stopped by SIGTERM (code 0)");
  struct Case {
    const char* error;
    bool stopped;
  };
  // Each false row breaks one part of the form: another reason, a code other than 0, an empty
  // signal name, or a different prefix.
  const Case cases[] = {
      {"closed by peer: stopped by SIGTERM (code 0)", true},
      {"closed by peer: stopped by SIGINT (code 0)", true},
      {"closed by peer: transfer failed (code 0)", false},
      {"closed by peer: stopped by SIGTERM (code 3)", false},
      {"closed by peer: stopped by  (code 0)", false},
      {"peer error: stopped stopped by SIGTERM", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_peer_stopped_error(c.error), c.stopped) << c.error;
}

// Streams are accepted in the order their first bytes arrive: data streams opened right after
// the control stream can come first, yet the first accept_bi must give the control stream (the
// peer's first bidirectional stream), whichever end of the connection opened it.
TEST_F(QuicLinkTest, FirstAcceptIsThePeersFirstStreamEvenWhenOvertaken) {
  for (const bool client_opens : {true, false}) {
    SCOPED_TRACE(client_opens ? "client opens" : "server opens");
    // The fixture is already set up when the body starts, so each round takes it down and builds a
    // new connection. The rule under test concerns a connection's first stream, which a reused
    // connection would have spent.
    TearDown();
    SetUp();
    make_links();
    Link& opener = client_opens ? *client_link_ : *server_link_;
    Link& acceptor = client_opens ? *server_link_ : *client_link_;
    run([&]() -> asio::awaitable<void> {
      // Opened first but left silent, so the peer hears of d1 and d2 before it.
      auto control = co_await opener.open_bi();
      CO_ASSERT(control);
      std::vector<LinkWriterPtr> data;
      for (const char* tag : {"d1", "d2"}) {
        auto s = co_await opener.open_bi();
        CO_ASSERT(s);
        { auto ok_ = co_await write_all(*s->writer, bytes_of(tag)); EXPECT_TRUE(ok_); }
        // Keeps the writers until the round ends, so that the data streams are not dropped before
        // the acceptor reads them.
        data.push_back(std::move(s->writer));
      }
      co_await sleep_for(50ms);  // the data streams arrive before the control stream's bytes
      { auto ok_ = co_await write_all(*control->writer, bytes_of("cc")); EXPECT_TRUE(ok_); }
      auto first = co_await acceptor.accept_bi();
      CO_ASSERT(first);
      { auto got_ = co_await read_text(*first->reader, 2); EXPECT_EQ(got_, "cc"); }
      std::vector<std::string> rest;
      for (int i = 0; i < 2; ++i) {
        auto s = co_await acceptor.accept_bi();
        CO_ASSERT(s);
        rest.push_back(co_await read_text(*s->reader, 2));
      }
      // The order between d1 and d2 is not promised, so they are sorted before comparing.
      std::sort(rest.begin(), rest.end());
      EXPECT_EQ(rest, (std::vector<std::string>{"d1", "d2"}));
      // Later streams come straight from the connection.
      auto late = co_await opener.open_bi();
      CO_ASSERT(late);
      { auto ok_ = co_await write_all(*late->writer, bytes_of("d3")); EXPECT_TRUE(ok_); }
      // The time limit turns a lost stream into a failed check instead of a hang. The result has
      // two layers, the timeout's and the link's, and both are checked before use.
      auto next = co_await with_timeout(acceptor.accept_bi(), 5000ms);
      CO_ASSERT(next && *next);
      { auto got_ = co_await read_text(*(*next)->reader, 2); EXPECT_EQ(got_, "d3"); }
    }());
  }
}

}  // namespace
}  // namespace nilvo::transport::quic::testing
