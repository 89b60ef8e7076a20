// The QUIC engine over loopback: pinned handshakes, streams, datagrams, closing, time-outs.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "transport/quic/tests/quic_fixture.hpp"
#include "transport/sasdh.hpp"

namespace nilvo::transport::quic::testing {
namespace {

using QuicEngine = QuicPair;

TEST_F(QuicEngine, PinnedHandshakeBothWays) {
  auto [client, server] = connect_pair();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(peer_fingerprint(client), server_cert_.fingerprint);
  EXPECT_EQ(peer_fingerprint(server), client_cert_.fingerprint);
  EXPECT_EQ(client.alpn(), "nilvo/1");
  EXPECT_EQ(server.alpn(), "nilvo/1");
  auto a = export_sas_keying_material(client);
  auto b = export_sas_keying_material(server);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(client.close_reason());
  EXPECT_GE(client.max_datagram_size(), 1053u);
}

struct PinCase {
  const char* name;
  bool wrong_server_pin;  // the client expects another server certificate
  bool wrong_client_pin;  // the server expects another client certificate
};

class QuicPins : public QuicPair, public ::testing::WithParamInterface<PinCase> {};

TEST_P(QuicPins, WrongPinIsRefused) {
  const auto& pc = GetParam();
  auto other = self_signed_cert();
  ASSERT_TRUE(other);
  auto server = bind(server_config(pc.wrong_client_pin ? other->fingerprint : client_cert_.fingerprint));
  auto client = bind(std::nullopt);
  auto cc = client_config(pc.wrong_server_pin ? other->fingerprint : server_cert_.fingerprint);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client.connect(server.local_endpoint(), cc);
    CO_ASSERT(!(c));
    if (pc.wrong_server_pin) {
      EXPECT_EQ(c.error(), "nilvo: peer certificate fingerprint mismatch (pin failed)");
    } else {
      EXPECT_NE(c.error().find("peer refused the handshake"), std::string::npos) << c.error();
    }
    // The server never hands out a connection whose handshake failed.
    auto s = co_await with_timeout(server.accept(), 300ms);
    EXPECT_FALSE(s.has_value());
  }());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicPins,
                         ::testing::Values(PinCase{"server", true, false}, PinCase{"client", false, true},
                                           PinCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicEngine, WorksUnderEveryCipherPreference) {
  for (auto pref : {CipherPref::Aes256, CipherPref::ChaCha20, CipherPref::Aes128, CipherPref::Auto}) {
    set_cipher_pref(pref);
    auto [client, server] = connect_pair();
    EXPECT_TRUE(client && server) << cipher_pref_name(pref);
    for (auto& e : endpoints_) e.close();
    endpoints_.clear();
  }
  set_cipher_pref(CipherPref::Auto);
}

// Each transfer's link certificate carries its cipher into the QUIC configurations built for
// it; a certificate without one follows the process-wide preference.
TEST(QuicConfig, CipherComesFromTheTransfersCertificate) {
  auto cert = self_signed_cert();
  ASSERT_TRUE(cert) << cert.error();
  set_cipher_pref(CipherPref::Aes256);
  auto first_cipher = [&](std::optional<CipherPref> pref, bool server) {
    LocalCert own = *cert;
    own.cipher = pref;
    const std::string fp(64, 'a');
    auto tls = server ? quic_server_config(own, fp).value().tls : quic_client_config(own, fp).value().tls;
    const std::string& prio = tls->priority_text();
    const auto at = prio.find("+CHACHA20-POLY1305");
    const auto aes256 = prio.find("+AES-256-GCM");
    const auto aes128 = prio.find("+AES-128-GCM");
    if (at != std::string::npos && (aes256 == std::string::npos || at < aes256) && at < aes128) return CipherPref::ChaCha20;
    if (aes256 != std::string::npos && aes256 < aes128) return CipherPref::Aes256;
    return CipherPref::Aes128;
  };
  for (bool server : {true, false}) {
    EXPECT_EQ(first_cipher(CipherPref::ChaCha20, server), CipherPref::ChaCha20);
    EXPECT_EQ(first_cipher(CipherPref::Aes128, server), CipherPref::Aes128);
    EXPECT_EQ(first_cipher(std::nullopt, server), CipherPref::Aes256);
  }
  EXPECT_EQ(cipher_pref(), CipherPref::Aes256);
  set_cipher_pref(CipherPref::Auto);
}

// Many bidirectional streams at once, more than the peer's stream limit: every open waits for
// credit, and every byte comes back exactly.
TEST_F(QuicEngine, ManyConcurrentStreamsEchoExactBytes) {
  auto [client, server] = connect_pair();
  constexpr int kStreams = 100;
  run([&, server = server]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Echo server: every accepted stream is read to the end and written back.
    asio::co_spawn(ex, [server]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await server.accept_bi();
        if (!s) co_return;
        // (No co_await in this statement: GCC 12 destroys such temporaries twice.)
        auto here = co_await asio::this_coro::executor;
        asio::co_spawn(here,
                       [p = std::move(*s)]() mutable -> asio::awaitable<void> {
                         auto data = co_await read_all(p.recv);
                         if (!data) co_return;
                         (void)co_await p.send.write_all(*data);
                         (void)p.send.finish();
                       }, asio::detached);
      }
    }, asio::detached);

    std::atomic<int> ok{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < kStreams; ++i) {
      done.push_back(asio::co_spawn(ex, [&, i, client = client]() -> asio::awaitable<void> {
        const auto data = random_bytes(static_cast<std::size_t>(1 + (i * 7919) % 300000), static_cast<std::uint32_t>(i));
        auto p = co_await client.open_bi();
        EXPECT_TRUE(p) << p.error();
        if (!p) co_return;
        EXPECT_TRUE(co_await p->send.write_all(data));
        EXPECT_TRUE(p->send.finish());
        auto back = co_await read_all(p->recv);
        EXPECT_TRUE(back) << back.error();
        if (back && *back == data) ++ok;
      }, asio::use_future));
    }
    for (auto& f : done) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
      f.get();
    }
    EXPECT_EQ(ok.load(), kStreams);
  }());
}

TEST_F(QuicEngine, LargeTransferWithBackPressure) {
  auto [client, server] = connect_pair();
  const auto data = random_bytes(48u << 20, 7);
  run([&]() -> asio::awaitable<void> {
    auto w = co_await client.open_uni();
    EXPECT_TRUE(w);
    auto ex = co_await asio::this_coro::executor;
    auto writer = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await w->write_all(data));
      EXPECT_TRUE(w->finish());
    }, asio::use_future);
    auto r = co_await server.accept_uni();
    EXPECT_TRUE(r);
    // A slow reader first: the writer must wait for flow control, not buffer without bound.
    co_await sleep_for(200ms);
    auto got = co_await read_all(*r);
    EXPECT_TRUE(got);
    EXPECT_TRUE(got && *got == data);
    while (writer.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
  }());
}

// One 100-byte message read with a buffer far larger than the message, as a reader of a
// message stream does (false on an error or the stream's end).
asio::awaitable<bool> read_message(RecvStream& r, std::array<std::uint8_t, 100>& msg) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t have = 0;
  while (have < msg.size()) {
    auto n = co_await r.read_some(buf);  // one message is under way at a time
    if (!n || *n == 0 || *n > msg.size() - have) co_return false;
    std::copy_n(buf.begin(), *n, msg.begin() + static_cast<std::ptrdiff_t>(have));
    have += *n;
  }
  co_return true;
}

// Readers are woken in batches while packets keep coming: small messages must still arrive
// promptly, whether the socket goes quiet after each one or a bulk transfer keeps it busy, and
// whether the reader asks for just the message or for much more.
TEST_F(QuicEngine, SmallMessagesArriveBesideABulkTransfer) {
  auto [client, server] = connect_pair();
  constexpr int kRounds = 200;
  const auto bulk = random_bytes(32u << 20, 5);
  run([&, server = server]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The peer answers every 100-byte message on the first stream with the same bytes, and
    // drains every later stream to its end.
    std::atomic<std::size_t> drained{0};
    asio::co_spawn(ex, [server, &drained]() -> asio::awaitable<void> {
      auto echo = co_await server.accept_bi();
      if (!echo) co_return;
      auto here = co_await asio::this_coro::executor;
      asio::co_spawn(here, [p = std::move(*echo)]() mutable -> asio::awaitable<void> {
        std::array<std::uint8_t, 100> msg;
        for (;;) {
          if (!co_await read_exact(p.recv, std::span(msg))) co_return;
          if (!co_await p.send.write_all(msg)) co_return;
        }
      }, asio::detached);
      for (;;) {
        auto s = co_await server.accept_bi();
        if (!s) co_return;
        auto got = co_await read_all(s->recv);
        if (got) drained += got->size();
      }
    }, asio::detached);

    auto p = co_await client.open_bi();
    CO_ASSERT(p);
    auto rounds = [&](std::uint8_t tag) -> asio::awaitable<bool> {
      for (int i = 0; i < kRounds; ++i) {
        std::array<std::uint8_t, 100> msg, back;
        msg.fill(static_cast<std::uint8_t>(tag + i));
        if (!co_await p->send.write_all(msg)) co_return false;
        if (!co_await read_message(p->recv, back) || back != msg) co_return false;
      }
      co_return true;
    };
    // The socket goes quiet after every message.
    auto quiet = co_await with_timeout(rounds(0), 20s);
    EXPECT_TRUE(quiet && *quiet) << "round trips on a quiet connection stalled";

    // The same beside a bulk stream.
    auto b = co_await client.open_bi();
    CO_ASSERT(b);
    auto bulk_done = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await b->send.write_all(bulk));
      EXPECT_TRUE(b->send.finish());
    }, asio::use_future);
    auto busy = co_await with_timeout(rounds(100), 20s);
    EXPECT_TRUE(busy && *busy) << "round trips beside a bulk transfer stalled";
    while (bulk_done.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    for (int i = 0; i < 20000 && drained.load() < bulk.size(); ++i) co_await sleep_for(1ms);
    EXPECT_EQ(drained.load(), bulk.size());
  }());
}

// What the connection holds unsent counts over all its streams, from any stream's handle: a
// stream blocked by the peer's stream window keeps its remainder there until the peer reads.
TEST_F(QuicEngine, UnsentBytesCountEveryStreamUntilSent) {
  auto [client, server] = connect_pair();
  const auto data = random_bytes(24u << 20, 11);  // 8 MiB beyond the 16 MiB stream window
  run([&]() -> asio::awaitable<void> {
    auto big = co_await client.open_uni();
    auto other = co_await client.open_uni();
    CO_ASSERT(big && other);
    EXPECT_EQ(other->connection_unsent_bytes(), 0u);
    EXPECT_TRUE(co_await big->write_all(data));
    EXPECT_TRUE(big->finish());
    std::uint64_t unsent = 0;
    for (int i = 0; i < 500 && unsent != 8u << 20; ++i) {
      co_await sleep_for(10ms);
      unsent = other->connection_unsent_bytes();
    }
    EXPECT_EQ(unsent, 8u << 20);
    auto r = co_await server.accept_uni();
    CO_ASSERT(r);
    auto got = co_await read_all(*r);
    EXPECT_TRUE(got && *got == data);
    EXPECT_EQ(other->connection_unsent_bytes(), 0u);
  }());
}

// Large writes copy into the stream's buffer without the connection's lock: writers racing on
// one stream must still land each write whole and in order, and a finish racing a write must
// end the stream after exactly the bytes the writes took.
TEST_F(QuicEngine, RacingWritesAndFinishOnOneStream) {
  auto [client, server] = connect_pair();
  constexpr int kWriters = 4;
  constexpr std::size_t kEach = (3u << 20) + 12345;  // not a multiple of the buffer's blocks
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Writer i's bytes carry i in their top two bits and a position code below.
    std::vector<std::vector<std::uint8_t>> data(kWriters, std::vector<std::uint8_t>(kEach));
    for (int i = 0; i < kWriters; ++i) {
      for (std::size_t k = 0; k < kEach; ++k) {
        data[i][k] = static_cast<std::uint8_t>((i << 6) | ((k * 7 + k / 61) % 64));
      }
    }
    auto w = co_await client.open_uni();
    CO_ASSERT(w);
    std::vector<std::future<void>> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await w->write_all(data[i]));
      }, asio::use_future));
    }
    auto r = co_await server.accept_uni();
    CO_ASSERT(r);
    auto reader = asio::co_spawn(ex, read_all(*r), asio::use_future);
    for (auto& f : writers) {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    }
    CO_ASSERT(w->finish());
    while (reader.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    auto got = reader.get();
    CO_ASSERT(got);
    EXPECT_EQ(got->size(), kWriters * kEach);
    for (int i = 0; i < kWriters; ++i) {
      std::vector<std::uint8_t> mine;
      for (auto b : *got) {
        if ((b >> 6) == i) mine.push_back(b);
      }
      EXPECT_TRUE(mine == data[i]) << "writer " << i;
    }

    // A finish while a large write is copying: the stream ends after what that write took.
    auto w2 = co_await client.open_uni();
    CO_ASSERT(w2);
    const auto big = random_bytes(24u << 20, 11);
    std::atomic<std::size_t> took{0};
    auto big_write = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto n = co_await w2->write_some(big);
      if (n) took = *n;
    }, asio::use_future);
    (void)w2->finish();  // may come before, during or after the copy
    auto r2 = co_await server.accept_uni();
    CO_ASSERT(r2);
    auto got2 = co_await read_all(*r2);
    while (big_write.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    CO_ASSERT(got2);
    EXPECT_EQ(got2->size(), took.load());
    EXPECT_TRUE(std::equal(got2->begin(), got2->end(), big.begin()));
    EXPECT_FALSE(client.close_reason().has_value());  // no protocol error on the way
  }());
}

TEST_F(QuicEngine, ResetStopAndFinishSemantics) {
  auto [client, server] = connect_pair();
  run([&]() -> asio::awaitable<void> {
    // Reset: the reader sees the peer's code.
    auto a = co_await client.open_bi();
    EXPECT_TRUE(co_await a->send.write_all(bytes_of("x")));
    auto sa = co_await server.accept_bi();
    EXPECT_TRUE(sa);
    a->send.reset(5);
    std::vector<std::uint8_t> buf(16);
    IoResult<std::size_t> n;
    do { n = co_await sa->recv.read_some(buf); } while (n && *n > 0);
    CO_ASSERT(!(n));
    EXPECT_EQ(n.error().text, "stream reset by peer (code 5)");

    // Stop: the writer learns that the peer stopped reading.
    auto b = co_await client.open_bi();
    EXPECT_TRUE(co_await b->send.write_all(bytes_of("y")));
    auto sb = co_await server.accept_bi();
    sb->recv.stop(6);
    IoResult<std::size_t> w = std::size_t{1};
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (int i = 0; i < 2000 && w; ++i) {
      w = co_await b->send.write_some(chunk);
      if (w) co_await sleep_for(1ms);
    }
    CO_ASSERT(!(w));
    EXPECT_TRUE(w.error().text.starts_with("stopped by peer")) << w.error().text;
    EXPECT_TRUE(b->send.finish());  // finishing a stopped stream is not an error

    // Finish twice.
    auto c = co_await client.open_bi();
    EXPECT_TRUE(c->send.finish());
    auto again = c->send.finish();
    CO_ASSERT(!(again));
    EXPECT_EQ(again.error().text, "closed stream");
  }());
}

TEST_F(QuicEngine, DatagramsUnderLoadAreNotDroppedBySender) {
  auto [client, server] = connect_pair();
  constexpr int kCount = 4000;
  constexpr std::size_t kSize = 1053;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Bulk stream traffic beside the datagrams.
    auto bulk = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await client.open_uni();
      const auto data = random_bytes(16u << 20, 3);
      (void)co_await w->write_all(data);
      (void)w->finish();
    }, asio::use_future);
    auto drain = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await server.accept_uni();
      if (r) (void)co_await read_all(*r);
    }, asio::use_future);

    std::atomic<int> received{0};
    auto reader = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await server.read_datagram();
        if (!d) co_return;
        EXPECT_EQ(d->size(), kSize);
        if (++received == kCount) co_return;
      }
    }, asio::use_future);

    for (int i = 0; i < kCount; ++i) {
      auto payload = random_bytes(kSize, static_cast<std::uint32_t>(i));
      auto r = co_await client.send_datagram(payload);
      EXPECT_TRUE(r) << r.error();
    }
    auto wait = [](std::future<void>& f) -> asio::awaitable<void> {
      for (int i = 0; i < 3000 && f.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(5ms);
    };
    co_await wait(reader);
    co_await wait(bulk);
    co_await wait(drain);
    EXPECT_EQ(server.stats().datagrams_dropped_on_receive, 0u);
    // Loopback loses nothing here unless the kernel's socket buffer overflows.
    EXPECT_GE(received.load(), kCount * 99 / 100);
    client.close(0, "done");
  }());
}

// A batch read takes what has arrived, in order, up to its limit, and waits only when nothing has.
TEST_F(QuicEngine, DatagramBatchesKeepOrderAndLimit) {
  auto [client, server] = connect_pair();
  run([&]() -> asio::awaitable<void> {
    for (std::uint8_t i = 0; i < 20; ++i) {
      const std::vector<std::uint8_t> d(100, i);
      CO_ASSERT(co_await client.send_datagram(d));
    }
    co_await sleep_for(300ms);  // every one has arrived over loopback
    std::vector<std::uint8_t> order;
    std::vector<std::size_t> sizes;
    while (order.size() < 20) {
      auto batch = co_await server.read_datagrams(8);
      CO_ASSERT(batch);
      sizes.push_back(batch->size());
      for (const auto& d : *batch) order.push_back(d.at(0));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4}));
    std::vector<std::uint8_t> want(20);
    std::iota(want.begin(), want.end(), std::uint8_t{0});
    EXPECT_EQ(order, want);
    client.close(0, "done");
    auto end = co_await server.read_datagrams(8);
    EXPECT_FALSE(end);
  }());
}

// A program that ends right after a close waits for it first: the wait ends once the close has
// left, and the peer hears the reason.
TEST_F(QuicEngine, TheWaitForUnsentClosesEndsOnceTheCloseHasLeft) {
  auto [client, server] = connect_pair();
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(wait_for_unsent_closes(0ms)) << "nothing closed yet";
    client.close(9, "refused");
    EXPECT_TRUE(wait_for_unsent_closes(5s));
    auto r = co_await server.closed();
    EXPECT_EQ(r.kind, CloseReason::Kind::PeerApplication);
    EXPECT_EQ(r.reason, "refused");
  }());
}

TEST_F(QuicEngine, CloseCodeAndReasonReachThePeer) {
  auto [client, server] = connect_pair();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pending = asio::co_spawn(ex, server.accept_bi(), asio::use_future);
    co_await sleep_for(20ms);
    client.close(7, "SAS not confirmed");
    auto r = co_await server.closed();
    EXPECT_EQ(r.kind, CloseReason::Kind::PeerApplication);
    EXPECT_EQ(r.code, 7u);
    EXPECT_EQ(r.reason, "SAS not confirmed");
    while (pending.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    auto acc = pending.get();
    CO_ASSERT(!(acc));
    EXPECT_EQ(acc.error(), "closed by peer: SAS not confirmed (code 7)");
    auto local = client.close_reason();
    CO_ASSERT(local);
    EXPECT_EQ(local->kind, CloseReason::Kind::LocalApplication);
    EXPECT_EQ((co_await client.closed()).code, 7u);
    auto open = co_await client.open_bi();
    CO_ASSERT(!(open));
    EXPECT_EQ(open.error(), "closed locally: SAS not confirmed (code 7)");
  }());
}

TEST_F(QuicEngine, KeepAliveHoldsAndSilenceTimesOut) {
  TransportConfig t = quic_transport_config();
  t.max_idle_timeout = 600ms;
  t.keep_alive_interval = 150ms;
  auto hole = std::make_shared<BlackHoleSocket>(*UdpPacketSocket::bind(ex(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)));
  server_ep_ = Endpoint::create(hole, server_config(client_cert_.fingerprint, t));
  endpoints_.push_back(server_ep_);
  client_ep_ = bind(std::nullopt);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), client_config(server_cert_.fingerprint, t));
    EXPECT_TRUE(c) << c.error();
    CO_ASSERT(c);
    auto s = co_await server_ep_.accept();
    CO_ASSERT(s);
    // Silent but alive: keep-alives hold it past several idle periods.
    co_await sleep_for(1500ms);
    EXPECT_FALSE(c->close_reason());
    EXPECT_FALSE(s->close_reason());
    // The server goes dark: the client hears nothing and drops the connection.
    hole->dark = true;
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await with_timeout(c->closed(), 5000ms);
    CO_ASSERT(r);
    EXPECT_EQ(r->kind, CloseReason::Kind::TimedOut);
    EXPECT_EQ(r->text(), "timed out");
    // 600 ms after the last packet heard, which came at most one keep-alive (150 ms) before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }());
}

// The idle time-out counts from the last packet heard from the peer. A packet this side sends
// into the silence (here a stream write half-way) must not restart it, as the library's own idle
// timer would (which made a killed peer's loss known one keep-alive late).
TEST_F(QuicEngine, SilenceIsCountedFromTheLastPacketHeard) {
  TransportConfig t = quic_transport_config();
  t.max_idle_timeout = 1000ms;
  t.keep_alive_interval = 5000ms;
  auto hole = std::make_shared<BlackHoleSocket>(*UdpPacketSocket::bind(ex(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)));
  server_ep_ = Endpoint::create(hole, server_config(client_cert_.fingerprint, t));
  endpoints_.push_back(server_ep_);
  client_ep_ = bind(std::nullopt);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), client_config(server_cert_.fingerprint, t));
    CO_ASSERT(c);
    auto s = co_await server_ep_.accept();
    CO_ASSERT(s);
    co_await sleep_for(50ms);  // the handshake's last packets are through
    hole->dark = true;
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(500ms);
    auto w = co_await c->open_bi();
    CO_ASSERT(w);
    EXPECT_TRUE(co_await w->send.write_all(bytes_of("into the silence")));
    auto r = co_await with_timeout(c->closed(), 5000ms);
    CO_ASSERT(r);
    EXPECT_EQ(r->kind, CloseReason::Kind::TimedOut);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, 1350ms);  // the library's own timer, restarted by the write, ends at 1500 ms
  }());
}

// The liveness check: a connection idle far longer than its silence limit holds, since each side
// asks the other for an answer once it has heard nothing for a while; a peer that goes dark is
// noticed at the silence limit, long before the idle time-out (and its keep-alive interval).
TEST_F(QuicEngine, LivenessCheckNoticesADarkPeerBeforeTheIdleTimeOut) {
  TransportConfig t = quic_transport_config();
  t.liveness.probe_after = 200ms;
  t.liveness.probe_interval = 100ms;
  t.liveness.silence_limit = 800ms;
  auto hole = std::make_shared<BlackHoleSocket>(*UdpPacketSocket::bind(ex(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)));
  server_ep_ = Endpoint::create(hole, server_config(client_cert_.fingerprint, t));
  endpoints_.push_back(server_ep_);
  client_ep_ = bind(std::nullopt);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), client_config(server_cert_.fingerprint, t));
    CO_ASSERT(c);
    auto s = co_await server_ep_.accept();
    CO_ASSERT(s);
    // Idle for three silence limits, with the keep-alive at its 10 s: the probes hold it.
    co_await sleep_for(2400ms);
    EXPECT_FALSE(c->close_reason()) << c->close_reason()->text();
    EXPECT_FALSE(s->close_reason()) << s->close_reason()->text();
    hole->dark = true;
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await with_timeout(c->closed(), 5000ms);
    CO_ASSERT(r);
    EXPECT_EQ(r->kind, CloseReason::Kind::TimedOut);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 500ms);  // the last answer came at most a probe round before
    EXPECT_LT(took, 1500ms);
  }());
}

// Peer links carry the liveness check; the other configurations do not, unless they ask.
TEST(QuicConfig, PeerLinksCarryTheLivenessCheck) {
  EXPECT_EQ(TransportConfig{}.liveness.silence_limit, 0ms);
  EXPECT_EQ(quic_transport_config().liveness.silence_limit, 0ms);
  EXPECT_EQ(peer_link_liveness().silence_limit, 6000ms);
  EXPECT_EQ(peer_link_liveness().probe_after, 2000ms);
  EXPECT_EQ(peer_link_liveness().probe_interval, 1000ms);
  EXPECT_LT(peer_link_liveness().silence_limit, quic_transport_config().max_idle_timeout);
  auto cert = self_signed_cert();
  ASSERT_TRUE(cert) << cert.error();
  const std::string fp(64, 'a');
  EXPECT_EQ(quic_server_config(*cert, fp).value().transport.liveness.silence_limit, 6000ms);
  EXPECT_EQ(quic_client_config(*cert, fp).value().transport.liveness.silence_limit, 6000ms);
}

// A packet socket that drops a share of the datagrams it sends (a lossy path).
class LossySocket final : public ForwardingSocket {
 public:
  LossySocket(std::shared_ptr<PacketSocket> inner, double loss) : ForwardingSocket(std::move(inner)), loss_(loss) {}
  std::expected<std::size_t, std::error_code> try_send(
      const UdpEndpoint& to, std::span<const std::span<const std::uint8_t>> d) override {
    std::vector<std::span<const std::uint8_t>> kept;
    {
      std::lock_guard lock(mu_);
      for (const auto& one : d) {
        if (std::uniform_real_distribution<double>(0, 1)(rng_) >= loss_) kept.push_back(one);
      }
    }
    if (!kept.empty()) {
      auto r = inner_->try_send(to, kept);
      if (!r) return r;
    }
    return d.size();
  }

 private:
  double loss_;
  std::mutex mu_;
  std::mt19937 rng_{42};
};

class QuicLossy : public QuicPair, public ::testing::WithParamInterface<CongestionControl> {};

// 3% loss each way: retransmissions keep every byte, in order, under each controller.
TEST_P(QuicLossy, TransferIsByteExact) {
  TransportConfig t = quic_transport_config();
  t.congestion = GetParam();
  auto lossy = [&] {
    auto udp = UdpPacketSocket::bind(ex(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    return std::make_shared<LossySocket>(*udp, 0.03);
  };
  server_ep_ = Endpoint::create(lossy(), server_config(client_cert_.fingerprint, t));
  client_ep_ = Endpoint::create(lossy());
  endpoints_.push_back(server_ep_);
  endpoints_.push_back(client_ep_);
  const auto data = random_bytes(6u << 20, 5);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), client_config(server_cert_.fingerprint, t));
    EXPECT_TRUE(c) << c.error();
    CO_ASSERT(c);
    auto s = co_await server_ep_.accept();
    CO_ASSERT(s);
    auto ex = co_await asio::this_coro::executor;
    auto writer = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await c->open_uni();
      auto r = co_await w->write_all(data);
      EXPECT_TRUE(r);
      EXPECT_TRUE(w->finish());
    }, asio::use_future);
    auto r = co_await s->accept_uni();
    CO_ASSERT(r);
    auto got = co_await read_all(*r);
    EXPECT_TRUE(got && *got == data);
    while (writer.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
  }());
}

// Each case is named for the controller it runs, which is always the library's: it hosts no
// controller of ours, so NILVO_CC=bbr3 runs its BBR v2.
INSTANTIATE_TEST_SUITE_P(Controllers, QuicLossy,
                         ::testing::Values(CongestionControl::Cubic, CongestionControl::Bbr,
                                           CongestionControl::Bbr3),
                         [](const auto& info) {
                           return info.param == CongestionControl::Bbr3 ? std::string("bbr3_runs_library_bbr2")
                                                                        : std::string(congestion_name(info.param));
                         });

TEST(QuicConfig, EnvironmentRules) {
  for (auto [in, out] : std::vector<std::pair<const char*, int>>{
           {nullptr, 1452}, {"1500", 1500}, {"+1500", 1500}, {"0", 1200}, {"1000", 1200},
           {"9999", 9188}, {"70000", 1452}, {"-1500", 1452}, {"1.5k", 1452}, {"+", 1452},
           {" 1400 ", 1400}, {"", 1452}}) {
    EXPECT_EQ(parse_mtu_ceil(in), out) << (in ? in : "unset");
  }
  EXPECT_EQ(parse_cc("bbr").algorithm, CongestionControl::Bbr);
  EXPECT_EQ(parse_cc("bbr").initial_window, 240000u);
  EXPECT_EQ(parse_cc(" bbr3 ").algorithm, CongestionControl::Bbr3);
  EXPECT_EQ(parse_cc("BBR3").algorithm, CongestionControl::Cubic);
  EXPECT_EQ(parse_cc("bbr3x").initial_window, 12000u);
  EXPECT_EQ(parse_cc(nullptr).algorithm, CongestionControl::Cubic);
  for (const char* off : {"1", "yes", "false"}) EXPECT_TRUE(parse_no_gso(off)) << off;
  for (const char* on : {"0", "", "  ", " 0 "}) EXPECT_FALSE(parse_no_gso(on)) << on;
  EXPECT_FALSE(parse_no_gso(nullptr));
  const auto base = base_transport_config();
  auto full = quic_transport_config();
  EXPECT_FALSE(base.mtu_discovery);
  ASSERT_TRUE(full.mtu_discovery);
  full.mtu_discovery.reset();
  EXPECT_EQ(full.max_idle_timeout, base.max_idle_timeout);
  EXPECT_EQ(full.stream_receive_window, 16u << 20);
}

}  // namespace
}  // namespace nilvo::transport::quic::testing
