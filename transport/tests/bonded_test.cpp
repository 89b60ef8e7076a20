// BondedQuicConn over three loopback subflows (127.0.0.1, 127.0.0.2, 127.0.0.3).

#include <set>

#include "transport/bonded.hpp"
#include "transport/quic/tests/quic_fixture.hpp"
#include "transport/quic_link.hpp"

namespace nilvo::transport::quic::testing {
namespace {

constexpr const char* kAddrs[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

class BondedTest : public QuicPair {
 protected:
  // Connects one subflow per address: client endpoint bound to the address, server endpoint
  // listening on it.
  void connect_subflows(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto sep = bind(server_config(client_cert_.fingerprint), kAddrs[i]);
      auto cep = bind(std::nullopt, kAddrs[i]);
      auto cc = client_config(server_cert_.fingerprint);
      auto pair = run([&]() -> asio::awaitable<std::pair<Connection, Connection>> {
        auto c = co_await cep.connect(sep.local_endpoint(), cc);
        EXPECT_TRUE(c) << c.error();
        auto s = co_await sep.accept();
        EXPECT_TRUE(s);
        co_return std::pair{c ? *c : Connection{}, s ? *s : Connection{}};
      }());
      ASSERT_TRUE(pair.first && pair.second);
      EXPECT_EQ(pair.first.local_endpoint().address().to_string(), kAddrs[i]);
      cconns_.push_back(pair.first);
      sconns_.push_back(pair.second);
      ceps_.push_back(cep);
      seps_.push_back(sep);
    }
  }
  void make_links(std::size_t n) {
    connect_subflows(n);
    dialer_ = bonded_dialer({cconns_[0]}, {ceps_[0]}, {"lane0"});
    listener_ = bonded_listener(ex(), {sconns_[0]}, {seps_[0]});
    for (std::size_t i = 1; i < n; ++i) {
      bond_subflow(dialer_, cconns_[i], ceps_[i], "lane" + std::to_string(i));
      bond_subflow(listener_, sconns_[i], seps_[i], "");
    }
  }
  void TearDown() override {
    dialer_.reset();
    listener_.reset();
    cconns_.clear();
    sconns_.clear();
    ceps_.clear();
    seps_.clear();
    QuicPair::TearDown();
  }

  std::vector<Connection> cconns_, sconns_;
  std::vector<Endpoint> ceps_, seps_;
  std::shared_ptr<BondedQuicConn> dialer_, listener_;
};

asio::awaitable<std::string> read_to_end(LinkReader& r) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(BondedTest, RolesAndRoundRobin) {
  make_links(3);
  EXPECT_EQ(dialer_->lane_count(), 3u);
  EXPECT_EQ(listener_->lane_count(), 3u);
  EXPECT_TRUE(listener_->subflow_list().empty());
  run([&]() -> asio::awaitable<void> {
    // Role errors leave the link as it was.
    auto lo = co_await listener_->open_bi();
    CO_ASSERT(!lo);
    EXPECT_EQ(lo.error(), "open_bi on a listener BondedQuicConn");
    auto lu = co_await listener_->open_uni();
    EXPECT_EQ(lu.error(), "open_uni on a listener BondedQuicConn");
    auto lon = co_await listener_->open_bi_on(1);
    EXPECT_EQ(lon.error(), "open_bi_on on a listener BondedQuicConn");
    auto da = co_await dialer_->accept_bi();
    EXPECT_EQ(da.error(), "accept_bi on a dialer BondedQuicConn");
    auto du = co_await dialer_->accept_uni();
    EXPECT_EQ(du.error(), "accept_uni on a dialer BondedQuicConn");

    // Control stream on slot 0, then 1, 2, 1, 2.
    std::vector<std::size_t> slots;
    std::vector<LinkWriterPtr> writers;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await dialer_->open_bi_inner();
      CO_ASSERT(s);
      slots.push_back(s->slot);
      std::string tag = "stream" + std::to_string(i);
      auto w = co_await write_all(*s->writer, bytes_of(tag));
      EXPECT_TRUE(w);
      auto f = co_await s->writer->finish();
      EXPECT_TRUE(f);
      writers.push_back(std::move(s->writer));
    }
    EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1, 2, 1, 2}));
    // open_bi_on keeps the round robin where it was.
    auto on1 = co_await dialer_->open_bi_on(1);
    CO_ASSERT(on1);
    EXPECT_EQ(on1->slot, 1u);
    auto next = co_await dialer_->open_bi_inner();
    EXPECT_EQ(next->slot, 1u);

    // The listener hands out the control stream first, whatever arrived before it.
    auto first = co_await listener_->accept_bi();
    CO_ASSERT(first);
    auto control = co_await read_to_end(*first->reader);
    EXPECT_EQ(control, "stream0");
    std::set<std::string> rest;
    for (int i = 1; i < 5; ++i) {
      auto s = co_await listener_->accept_bi();
      CO_ASSERT(s);
      rest.insert(co_await read_to_end(*s->reader));
    }
    EXPECT_EQ(rest, (std::set<std::string>{"stream1", "stream2", "stream3", "stream4"}));
  }());
  // Control-stream bytes are not counted; slots 1 and 2 carried 14 bytes each.
  auto list = dialer_->subflow_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].label, "lane0");
  EXPECT_EQ(list[0].bytes, 0u);
  EXPECT_EQ(list[1].bytes, 14u);
  EXPECT_EQ(list[2].bytes, 14u);
  EXPECT_EQ(dialer_->peer_fingerprint(), server_cert_.fingerprint);
  EXPECT_EQ(listener_->peer_fingerprint(), client_cert_.fingerprint);
  auto m1 = dialer_->sas_keying_material();
  auto m2 = listener_->sas_keying_material();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, *m2);
}

// One subflow dies: the streams on the live ones carry on byte for byte, new streams skip the
// dead one, open_bi_on refuses it, and the link stays up while the control subflow lives.
TEST_F(BondedTest, DeadSubflowIsSkippedAndTheOthersCarryOn) {
  make_links(3);
  const auto payload = random_bytes(4u << 20, 11);
  run([&]() -> asio::awaitable<void> {
    auto control = co_await dialer_->open_bi();
    CO_ASSERT(control);
    auto hello = co_await write_all(*control->writer, bytes_of("c"));  // makes it known to the peer
    EXPECT_TRUE(hello);
    auto a = co_await dialer_->open_bi_inner();  // slot 1
    auto b = co_await dialer_->open_bi_inner();  // slot 2
    CO_ASSERT(a && b);
    EXPECT_EQ(a->slot, 1u);
    EXPECT_EQ(b->slot, 2u);
    // Half of the payload on each, then subflow 1 dies.
    const auto half = std::span(payload).first(payload.size() / 2);
    auto wa = co_await write_all(*a->writer, half);
    auto wb = co_await write_all(*b->writer, half);
    EXPECT_TRUE(wa && wb);

    sconns_[1].close(0, "gone");
    auto r1 = co_await with_timeout(cconns_[1].closed(), 5000ms);
    CO_ASSERT(r1.has_value());

    // The stream on slot 2 goes on.
    auto rest = co_await write_all(*b->writer, std::span(payload).subspan(payload.size() / 2));
    EXPECT_TRUE(rest);
    auto fin = co_await b->writer->finish();
    EXPECT_TRUE(fin);
    // The one on slot 1 fails.
    IoResult<void> dead = IoResult<void>{};
    for (int i = 0; i < 50 && dead; ++i) dead = co_await write_all(*a->writer, half);
    EXPECT_FALSE(dead);

    // New streams go to slot 2 only; slot 1 is refused.
    for (int i = 0; i < 4; ++i) {
      auto s = co_await dialer_->open_bi_inner();
      CO_ASSERT(s);
      EXPECT_EQ(s->slot, 2u);
    }
    auto refused = co_await dialer_->open_bi_on(1);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error(), "subflow slot 1 is not live");
    auto beyond = co_await dialer_->open_bi_on(5);
    EXPECT_EQ(beyond.error(), "subflow slot 5 is not live");
    EXPECT_EQ(dialer_->lane_count(), 3u);
    EXPECT_EQ(dialer_->subflow_list().size(), 3u);

    // The listener: control first, then the streams of subflows 1 and 2; slot 2's is complete.
    auto first = co_await listener_->accept_bi();
    CO_ASSERT(first);
    bool found = false;
    for (int i = 0; i < 6 && !found; ++i) {
      auto s = co_await with_timeout(listener_->accept_bi(), 3000ms);
      if (!s || !*s) break;
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(256 * 1024);
      for (;;) {
        auto n = co_await (*s)->reader->read(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      if (got.size() == payload.size()) {
        EXPECT_TRUE(got == payload);
        found = true;
      }
    }
    EXPECT_TRUE(found);

    // The link is alive while subflow 0 is; closing subflow 0 ends it, and later subflows are
    // turned away.
    EXPECT_FALSE(cconns_[0].close_reason());
    dialer_->close(0, std::span<const std::uint8_t>{});
    co_await dialer_->closed();
  }());
  auto extra = run([&]() -> asio::awaitable<Connection> {
    auto sep = bind(server_config(client_cert_.fingerprint), "127.0.0.1");
    auto cep = bind(std::nullopt, "127.0.0.1");
    auto c = co_await cep.connect(sep.local_endpoint(), client_config(server_cert_.fingerprint));
    co_return c ? *c : Connection{};
  }());
  ASSERT_TRUE(extra);
  bond_subflow(dialer_, extra, client_ep_, "late");
  EXPECT_EQ(dialer_->lane_count(), 3u);
  auto why = extra.close_reason();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->reason, "session ending");
}

TEST_F(BondedTest, ControlSubflowClosingBeforeTheControlStream) {
  make_links(2);
  run([&]() -> asio::awaitable<void> {
    // A stream on subflow 1 first; then subflow 0 ends without any stream.
    auto s = co_await dialer_->open_bi_on(1);
    CO_ASSERT(s);
    auto w = co_await write_all(*s->writer, bytes_of("early"));
    EXPECT_TRUE(w);
    cconns_[0].close(0, "bye");
    co_await listener_->closed();
    auto first = co_await listener_->accept_bi();
    CO_ASSERT(!first);
    EXPECT_EQ(first.error(), "control subflow closed before the control stream");
    auto second = co_await with_timeout(listener_->accept_bi(), 3000ms);
    CO_ASSERT(second.has_value() && *second);
    auto got = co_await read_text(*(*second)->reader, 5);
    EXPECT_EQ(got, "early");
  }());
}

}  // namespace
}  // namespace nilvo::transport::quic::testing
