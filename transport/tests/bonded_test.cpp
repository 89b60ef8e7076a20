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

// Unidirectional streams: no control step (the first open_uni goes round robin and the next
// open_bi still takes slot 0), and the listener merges them from every subflow, also from one
// bonded after the link was built.
TEST_F(BondedTest, UnidirectionalStreamsFromEverySubflow) {
  make_links(3);
  run([&]() -> asio::awaitable<void> {
    std::vector<LinkWriterPtr> writers;
    for (int i = 0; i < 3; ++i) {
      auto w = co_await dialer_->open_uni();
      CO_ASSERT(w);
      std::string tag = "uni" + std::to_string(i);
      auto ok = co_await write_all(**w, bytes_of(tag));
      EXPECT_TRUE(ok);
      auto f = co_await (*w)->finish();
      EXPECT_TRUE(f);
      writers.push_back(std::move(*w));
      if (i == 0) {
        // open_uni took slot 1 and left the control stream to the first bidirectional open.
        auto control = co_await dialer_->open_bi_inner();
        CO_ASSERT(control);
        EXPECT_EQ(control->slot, 0u);
        auto next = co_await dialer_->open_bi_inner();
        CO_ASSERT(next);
        EXPECT_EQ(next->slot, 2u);
      }
    }
    std::set<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await with_timeout(listener_->accept_uni(), 5000ms);
      CO_ASSERT(r.has_value() && *r);
      got.insert(co_await read_to_end(***r));
    }
    EXPECT_EQ(got, (std::set<std::string>{"uni0", "uni1", "uni2"}));
  }());
  // Unidirectional and control streams are never counted.
  for (const auto& e : dialer_->subflow_list()) EXPECT_EQ(e.bytes, 0u) << e.label;
}

// A link of one unlabelled subflow: every open takes slot 0, nothing is counted, and the
// listener hands the first stream out through the control hand-off, the others after it.
TEST_F(BondedTest, SingleUnlabelledSubflow) {
  connect_subflows(1);
  dialer_ = bonded_dialer({cconns_[0]}, {ceps_[0]}, {});
  listener_ = bonded_listener(ex(), {sconns_[0]}, {seps_[0]});
  EXPECT_EQ(dialer_->lane_count(), 1u);
  EXPECT_EQ(dialer_->role(), LinkRole::Dialer);
  EXPECT_EQ(listener_->role(), LinkRole::Listener);
  run([&]() -> asio::awaitable<void> {
    auto send = [&](const char* tag) -> asio::awaitable<LinkWriterPtr> {
      auto s = co_await dialer_->open_bi_inner();
      if (!s) co_return nullptr;
      EXPECT_EQ(s->slot, 0u);
      auto w = co_await write_all(*s->writer, bytes_of(tag));
      EXPECT_TRUE(w);
      auto f = co_await s->writer->finish();
      EXPECT_TRUE(f);
      co_return std::move(s->writer);
    };
    // The control stream is under way before the others are opened, as a sender does it (the
    // engine accepts a connection's streams in the order their first bytes arrive).
    auto w0 = co_await send("s0");
    CO_ASSERT(w0);
    auto control = co_await listener_->accept_bi();
    CO_ASSERT(control);
    EXPECT_EQ(co_await read_to_end(*control->reader), "s0");
    auto w1 = co_await send("s1");
    auto w2 = co_await send("s2");
    CO_ASSERT(w1 && w2);
    std::set<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await listener_->accept_bi();
      CO_ASSERT(s);
      got.insert(co_await read_to_end(*s->reader));
    }
    EXPECT_EQ(got, (std::set<std::string>{"s1", "s2"}));
  }());
  EXPECT_TRUE(dialer_->subflow_list().empty());
}

// Data streams opened right after the control stream can reach the listener first: the first
// accept still returns the control stream, and the data streams follow.
TEST_F(BondedTest, ControlStreamOvertakenByDataStreams) {
  connect_subflows(1);
  dialer_ = bonded_dialer({cconns_[0]}, {ceps_[0]}, {});
  listener_ = bonded_listener(ex(), {sconns_[0]}, {seps_[0]});
  run([&]() -> asio::awaitable<void> {
    auto control = co_await dialer_->open_bi_inner();
    CO_ASSERT(control);
    std::vector<LinkWriterPtr> data;
    for (const char* tag : {"d1", "d2"}) {
      auto s = co_await dialer_->open_bi_inner();
      CO_ASSERT(s);
      auto w = co_await write_all(*s->writer, bytes_of(tag));
      EXPECT_TRUE(w);
      auto f = co_await s->writer->finish();
      EXPECT_TRUE(f);
      data.push_back(std::move(s->writer));
    }
    // Give the data streams time to arrive before the control stream's first bytes are sent.
    auto nap = sleep_for(std::chrono::milliseconds(50));
    co_await std::move(nap);
    auto w = co_await write_all(*control->writer, bytes_of("ctl"));
    EXPECT_TRUE(w);
    auto f = co_await control->writer->finish();
    EXPECT_TRUE(f);
    auto first = co_await listener_->accept_bi();
    CO_ASSERT(first);
    EXPECT_EQ(co_await read_to_end(*first->reader), "ctl");
    std::set<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await listener_->accept_bi();
      CO_ASSERT(s);
      got.insert(co_await read_to_end(*s->reader));
    }
    EXPECT_EQ(got, (std::set<std::string>{"d1", "d2"}));
  }());
}

// Giving up the first accept_bi while it waits for the control stream gives the control stream
// up: it is dropped when it arrives, and later accepts read the merged queue.
TEST_F(BondedTest, CancelledFirstAcceptGivesUpTheControlStream) {
  make_links(2);
  run([&]() -> asio::awaitable<void> {
    auto gave_up = co_await with_timeout(listener_->accept_bi(), 100ms);
    EXPECT_FALSE(gave_up.has_value());
    auto control = co_await dialer_->open_bi();
    CO_ASSERT(control);
    auto c = co_await write_all(*control->writer, bytes_of("control"));
    EXPECT_TRUE(c);
    auto data = co_await dialer_->open_bi_inner();
    CO_ASSERT(data);
    EXPECT_EQ(data->slot, 1u);
    auto d = co_await write_all(*data->writer, bytes_of("data"));
    EXPECT_TRUE(d);
    auto f = co_await data->writer->finish();
    EXPECT_TRUE(f);
    auto next = co_await with_timeout(listener_->accept_bi(), 5000ms);
    CO_ASSERT(next.has_value() && *next);
    EXPECT_EQ(co_await read_to_end(*(*next)->reader), "data");
    auto none = co_await with_timeout(listener_->accept_bi(), 300ms);
    EXPECT_FALSE(none.has_value());
  }());
}

// Releasing the listener while its accept tasks wait aborts them at once: they let go of their
// connection handles, so the subflows end and the peer sees them close.
TEST_F(BondedTest, ReleasingTheListenerEndsItsTasks) {
  make_links(2);
  sconns_.clear();  // the link holds the only handles now
  listener_.reset();
  run([&]() -> asio::awaitable<void> {
    for (auto& c : cconns_) {
      auto r = co_await with_timeout(c.closed(), 5000ms);
      EXPECT_TRUE(r.has_value());
    }
  }());
}

}  // namespace
}  // namespace nilvo::transport::quic::testing
