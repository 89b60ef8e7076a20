// The engine's own I/O threads: real UDP sockets move onto them unless NILVO_QUIC_IO_THREAD=0 or
// no engine is installed, transfers work across them, and a forked child runs an engine of its
// own.

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <string>
#include <stdexcept>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transport/byte_stream.hpp"
#include "transport/quic/io_thread.hpp"
#include "transport/quic/tests/quic_fixture.hpp"

namespace nilvo::transport::quic::testing {
namespace {

TEST(QuicIoThreadSetting, OnlyZeroKeepsTheCallersExecutor) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", true}, Case{"yes", true},
                        Case{"00", true}, Case{"0", false}, Case{" 0\t", false}, Case{"\xff", true}}) {
    EXPECT_EQ(parse_io_thread(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(QuicIoThread, SocketsMoveToTheEngineThreadsUnlessTold) {
  asio::io_context io;
  const UdpEndpoint any(asio::ip::make_address("127.0.0.1"), 0);
  {
    // No engine installed: the socket stays where it was made.
    auto stays = UdpPacketSocket::bind(io.get_executor(), any, UdpPacketSocket::Options{true, true, true});
    ASSERT_TRUE(stays);
    EXPECT_EQ((*stays)->get_executor(), asio::any_io_executor(io.get_executor()));
  }
  Engine engine;
  engine.install();
  EXPECT_THROW(Engine().install(), std::logic_error);
  auto moved = UdpPacketSocket::bind(io.get_executor(), any, UdpPacketSocket::Options{true, true, true});
  auto kept = UdpPacketSocket::bind(io.get_executor(), any, UdpPacketSocket::Options{true, true, false});
  ASSERT_TRUE(moved);
  ASSERT_TRUE(kept);
  EXPECT_NE((*moved)->get_executor(), asio::any_io_executor(io.get_executor()));
  EXPECT_EQ((*kept)->get_executor(), asio::any_io_executor(io.get_executor()));
  // The moved socket is the same bound socket, still usable.
  EXPECT_EQ((*moved)->local_endpoint().address(), any.address());
  EXPECT_NE((*moved)->local_endpoint().port(), 0);
}

class QuicIoThreadPair : public QuicPair {};

// Many connections over endpoints spread across the engine threads, each moving data both ways.
TEST_F(QuicIoThreadPair, TransfersAcrossEngineThreads) {
  constexpr int kPairs = 6;
  std::vector<Endpoint> servers, clients;
  for (int i = 0; i < kPairs; ++i) {
    servers.push_back(bind(server_config(client_cert_.fingerprint)));
    clients.push_back(bind(std::nullopt));
  }
  const auto data = random_bytes(1u << 20, 5);
  run([&]() -> asio::awaitable<void> {
    const auto cc = client_config(server_cert_.fingerprint);
    for (int i = 0; i < kPairs; ++i) {
      const UdpEndpoint to = servers[i].local_endpoint();
      auto c = co_await clients[i].connect(to, cc);
      CO_ASSERT(c);
      auto s = co_await servers[i].accept();
      CO_ASSERT(s);
      auto bi = co_await c->open_bi();
      CO_ASSERT(bi);
      auto wrote = co_await bi->send.write_all(data);
      EXPECT_TRUE(wrote);
      EXPECT_TRUE(bi->send.finish());
      auto peer = co_await s->accept_bi();
      CO_ASSERT(peer);
      auto got = co_await read_all(peer->recv);
      CO_ASSERT(got);
      EXPECT_EQ(*got, data);
      auto echoed = co_await peer->send.write_all(*got);
      EXPECT_TRUE(echoed);
      EXPECT_TRUE(peer->send.finish());
      auto back = co_await read_all(bi->recv);
      CO_ASSERT(back);
      EXPECT_EQ(*back, data);
    }
  }());
}

// The name of the calling thread.
std::string thread_name() {
  char name[16] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A task on the runtime woken by a short message (a request, an answer) goes on on the engine's
// thread that received it, and its answer leaves from there; a large stream's reader stays on the
// runtime's workers.
TEST_F(QuicIoThreadPair, AShortMessageIsReadOnTheEngineThreadALargeStreamOnTheWorkers) {
  Endpoint server = bind(server_config(client_cert_.fingerprint));
  Endpoint client = bind(std::nullopt);
  run([&]() -> asio::awaitable<void> {
    const auto cc = client_config(server_cert_.fingerprint);
    const UdpEndpoint to = server.local_endpoint();
    auto connecting = client.connect(to, cc);
    auto c = co_await std::move(connecting);
    CO_ASSERT(c);
    auto accepting = server.accept();
    auto s = co_await std::move(accepting);
    CO_ASSERT(s);
    auto opening = c->open_bi();
    auto bi = co_await std::move(opening);
    CO_ASSERT(bi);
    const std::vector<std::uint8_t> hello(64, 7);
    EXPECT_TRUE(co_await bi->send.write_all(hello));
    auto taking = s->accept_bi();
    auto peer = co_await std::move(taking);
    CO_ASSERT(peer);
    std::vector<std::uint8_t> buf(1u << 16);
    // The request, read once the server's task has waited for it.
    std::size_t got = 0;
    std::vector<std::string> woken_on;
    for (int round = 0; round < 20; ++round) {
      EXPECT_TRUE(co_await bi->send.write_all(hello));
      auto reading = peer->recv.read_some(buf);
      auto n = co_await std::move(reading);
      CO_ASSERT(n);
      got += *n;
      woken_on.push_back(thread_name());
    }
    EXPECT_GT(got, 0u);
    EXPECT_GT(std::count(woken_on.begin(), woken_on.end(), std::string("nilvo-quic-io")), 10)
        << "woken on " << woken_on.front() << " … " << woken_on.back();
    // 64 MiB on one stream: woken at a bulk transfer's pace, the reads stay on the workers.
    const auto big = random_bytes(64u << 20, 3);
    auto sending = [](SendStream& out, const std::vector<std::uint8_t>& data) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await out.write_all(data));
      EXPECT_TRUE(out.finish());
    };
    const auto bulk_start = std::chrono::steady_clock::now();
    auto sent = runtime::spawn(co_await asio::this_coro::executor, sending(bi->send, big));
    std::size_t total = got;
    std::size_t on_engine = 0, reads = 0;
    while (total < big.size() + 21 * hello.size()) {
      auto reading = peer->recv.read_some(buf);
      auto n = co_await std::move(reading);
      CO_ASSERT(n);
      if (*n == 0) break;
      total += *n;
      ++reads;
      if (thread_name() == "nilvo-quic-io") ++on_engine;
    }
    (void)co_await sent.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bulk_start).count();
    EXPECT_EQ(total, big.size() + 21 * hello.size());
    // Counted as bulk from 100 MB/s on: a slow build (the race detector's) may never get there.
    if (static_cast<double>(big.size()) / seconds > 200e6) {
      EXPECT_LT(on_engine * 4, reads) << on_engine << " of " << reads << " reads on the engine's thread";
    }
  }());
}

// A request of two packets (its receiver owes an acknowledgement at once) answered through a
// chain of two tasks, the reader handing it to a second task that writes the answer, as a
// receiver's data reader hands a file's end to its session: the answer leaves in the packet that
// acknowledges the request, not in a packet of its own behind a lone acknowledgement.
TEST_F(QuicIoThreadPair, AnAnswerWrittenThroughAChainOfTasksSharesThePacketOfTheAcknowledgement) {
  // Packets of the smallest size: a request of two is small traffic, answered on the thread.
  auto config = quic_transport_config();
  config.mtu_discovery.reset();
  auto [c, s] = connect_pair(config);
  ASSERT_TRUE(c && s);
  const std::size_t request_size = c.stats().max_udp_payload * 3 / 2;
  ASSERT_GT(request_size, 0u);
  ASSERT_LT(request_size, 4096u);
  run([&]() -> asio::awaitable<void> {
    auto opening = c.open_bi();
    auto bi = co_await std::move(opening);
    CO_ASSERT(bi);
    const std::vector<std::uint8_t> request(request_size, 7);
    EXPECT_TRUE(co_await bi->send.write_all(request));
    auto taking = s.accept_bi();
    auto peer = co_await std::move(taking);
    CO_ASSERT(peer);
    const auto ex = co_await asio::this_coro::executor;
    auto [to_writer, requests] = runtime::unbounded_channel<bool>();
    auto reader = runtime::spawn(ex, [](RecvStream& in, std::size_t size, runtime::Sender<bool> out)
                                         -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(size);
      for (;;) {
        auto reading = read_exact(in, std::span(buf));
        if (!co_await std::move(reading)) co_return;
        if (!out.try_send(true)) co_return;
      }
    }(peer->recv, request_size, std::move(to_writer)));
    auto writer = runtime::spawn(ex, [](SendStream& out, runtime::Receiver<bool> in) -> asio::awaitable<void> {
      const std::vector<std::uint8_t> answer(64, 9);
      for (;;) {
        if (!co_await in.recv()) co_return;
        auto writing = out.write_all(answer);
        if (!co_await std::move(writing)) co_return;
      }
    }(peer->send, std::move(requests)));
    std::vector<std::uint8_t> answer(64);
    // The first request is answered here; every round writes the next one and reads an answer.
    auto round = [&]() -> asio::awaitable<bool> {
      auto reading = read_exact(bi->recv, std::span(answer));
      if (!co_await std::move(reading)) co_return false;
      auto writing = bi->send.write_all(request);
      co_return static_cast<bool>(co_await std::move(writing));
    };
    for (int i = 0; i < 5; ++i) CO_ASSERT(co_await round());
    // One packet a round, and now and then one of the library's own: a window update, or a lone
    // acknowledgement when the request's two packets came far enough apart for its short
    // acknowledgement delay to pass (on a loaded machine). With the acknowledgement going first,
    // every round costs two, or more. The best of a few batches is judged, against a bound half-way.
    constexpr int kRounds = 20;
    std::uint64_t best = ~std::uint64_t{0};
    for (int batch = 0; batch < 5; ++batch) {
      const auto before = s.stats().packets_sent;
      for (int i = 0; i < kRounds; ++i) CO_ASSERT(co_await round());
      best = std::min<std::uint64_t>(best, s.stats().packets_sent - before);
    }
    EXPECT_LE(best, kRounds * 3 / 2) << best << " packets for " << kRounds << " answers at best";
    reader.abort();
    writer.abort();
    (void)co_await reader.join();
    (void)co_await writer.join();
  }());
}

// Stands between a client and a server as a NAT that rebinds: the client's datagrams go on from
// the current one of several sockets (each its own port), every reply goes back to the client.
class Rebinder {
 public:
  Rebinder(const asio::any_io_executor& ex, UdpEndpoint server, std::size_t ports)
      : st_(std::make_shared<State>(ex, server)) {
    for (std::size_t i = 0; i < ports; ++i) {
      st_->backs.push_back(std::make_unique<asio::ip::udp::socket>(st_->strand, UdpEndpoint(server.address(), 0)));
    }
    asio::co_spawn(st_->strand, from_client(st_), asio::detached);
    for (auto& b : st_->backs) asio::co_spawn(st_->strand, from_server(st_, *b), asio::detached);
  }
  ~Rebinder() {
    // The loops end once their sockets are closed; they keep the state until then.
    asio::post(st_->strand, [st = st_] {
      st->front.close();
      for (auto& b : st->backs) b->close();
    });
  }
  UdpEndpoint address() const { return st_->front.local_endpoint(); }
  void rebind() { st_->current.fetch_add(1); }

 private:
  struct State {
    State(const asio::any_io_executor& ex, UdpEndpoint to)
        : strand(asio::make_strand(ex)), front(strand, UdpEndpoint(to.address(), 0)), server(to) {}
    asio::strand<asio::any_io_executor> strand;
    asio::ip::udp::socket front;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> backs;
    UdpEndpoint server;
    UdpEndpoint client;
    std::atomic<std::size_t> current{0};
  };

  static asio::awaitable<void> from_client(std::shared_ptr<State> st) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      UdpEndpoint from;
      auto receiving = st->front.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(receiving);
      if (ec) co_return;
      st->client = from;
      auto& back = *st->backs[st->current.load() % st->backs.size()];
      boost::system::error_code ignored;
      back.send_to(asio::buffer(buf.data(), n), st->server, 0, ignored);
    }
  }
  static asio::awaitable<void> from_server(std::shared_ptr<State> st, asio::ip::udp::socket& back) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      UdpEndpoint from;
      auto receiving = back.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(receiving);
      if (ec) co_return;
      boost::system::error_code ignored;
      if (st->client.port() != 0) st->front.send_to(asio::buffer(buf.data(), n), st->client, 0, ignored);
    }
  }

  std::shared_ptr<State> st_;
};

// Sends `data` on a new stream, has the server echo it, and checks what comes back.
asio::awaitable<void> echo_round(Connection& client, Connection& server, const std::vector<std::uint8_t>& data) {
  auto opening = client.open_bi();
  auto bi = co_await std::move(opening);
  CO_ASSERT(bi);
  auto writing = bi->send.write_all(data);
  EXPECT_TRUE(co_await std::move(writing));
  EXPECT_TRUE(bi->send.finish());
  auto accepting = server.accept_bi();
  auto peer = co_await std::move(accepting);
  CO_ASSERT(peer);
  auto reading = read_all(peer->recv);
  auto got = co_await std::move(reading);
  CO_ASSERT(got);
  EXPECT_EQ(*got, data);
  auto echoing = peer->send.write_all(*got);
  EXPECT_TRUE(co_await std::move(echoing));
  EXPECT_TRUE(peer->send.finish());
  auto reading_back = read_all(bi->recv);
  auto back = co_await std::move(reading_back);
  CO_ASSERT(back);
  EXPECT_EQ(*back, data);
}

// A server spread over several sockets of one port: every peer is accepted once through the one
// accept queue, and a peer whose address keeps changing (its flow hashing to other sockets)
// keeps its connection.
TEST_F(QuicIoThreadPair, SpreadServerAcceptsEveryPeerAndFollowsAddressChanges) {
  auto spread = Endpoint::bind_udp_spread(ex(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0),
                                          server_config(client_cert_.fingerprint), 3);
  ASSERT_TRUE(spread) << spread.error();
  endpoints_.push_back(*spread);
  const UdpEndpoint at = spread->local_endpoint();
  const auto data = random_bytes(256u << 10, 11);
  constexpr int kPeers = 8;
  std::vector<Endpoint> clients;
  for (int i = 0; i < kPeers; ++i) clients.push_back(bind(std::nullopt));
  run([&]() -> asio::awaitable<void> {
    const auto cc = client_config(server_cert_.fingerprint);
    std::vector<Connection> conns;
    for (auto& c : clients) {
      auto connecting = c.connect(at, cc);
      auto conn = co_await std::move(connecting);
      CO_ASSERT(conn);
      conns.push_back(*conn);
    }
    // Each peer's connection once, whichever socket its flow reached.
    std::vector<Connection> accepted;
    for (int i = 0; i < kPeers; ++i) {
      auto accepting = with_timeout(spread->accept(), 10s);
      auto s = co_await std::move(accepting);
      CO_ASSERT(s && *s);
      accepted.push_back(**s);
    }
    EXPECT_EQ(spread->connection_count(), std::size_t{kPeers});
    for (int i = 0; i < kPeers; ++i) {
      // The accepted connection of peer i is the one whose remote is peer i's socket.
      auto match = std::find_if(accepted.begin(), accepted.end(), [&](const Connection& a) {
        return a.remote_endpoint() == clients[i].local_endpoint();
      });
      CO_ASSERT(match != accepted.end());
      auto round = echo_round(conns[i], *match, data);
      co_await std::move(round);
    }
  }());

  // One more peer behind a rebinding NAT, moved to a new source port (of eleven) after each round:
  // with three sockets, some of those ports hash to a socket that does not hold the connection.
  Rebinder nat(ex(), at, 11);
  auto behind = bind(std::nullopt);
  run([&]() -> asio::awaitable<void> {
    const UdpEndpoint via = nat.address();
    const auto cc = client_config(server_cert_.fingerprint);
    auto connecting = behind.connect(via, cc);
    auto conn = co_await std::move(connecting);
    CO_ASSERT(conn);
    std::optional<Connection> served;
    for (int i = 0; i <= kPeers && !served; ++i) {
      auto accepting = with_timeout(spread->accept(), 10s);
      auto s = co_await std::move(accepting);
      CO_ASSERT(s && *s);
      served = **s;
    }
    for (int round = 0; round < 10; ++round) {
      auto round_done = [&]() -> asio::awaitable<bool> {
        auto echoing = echo_round(*conn, *served, data);
        co_await std::move(echoing);
        co_return true;
      };
      auto limited = with_timeout(round_done(), 20s);
      auto done = co_await std::move(limited);
      CO_ASSERT(done.has_value());
      nat.rebind();
    }
  }());
}

// A child made by fork() after the parent's engine threads started runs endpoints on an engine
// of its own.
TEST(QuicIoThreadFork, ChildStartsItsOwnThreads) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow a child that starts threads after a multi-threaded fork (it
  // stops the child); the sanitized dev tree runs this case.
  GTEST_SKIP() << "ThreadSanitizer does not support threads after a multi-threaded fork";
#endif
  Engine engine;
  engine.install();
  {
    // One of the parent's threads has started and run a handler (it holds no lock at the fork).
    std::promise<void> ran;
    asio::post(engine.next_executor(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (Engine::installed() != nullptr) ::_exit(6);  // the parent's engine is forgotten
    Engine child_engine;
    child_engine.install();
    asio::io_context io;
    auto sock = UdpPacketSocket::bind(io.get_executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0),
                                      UdpPacketSocket::Options{true, true, true});
    if (!sock) ::_exit(2);
    // A readiness wait completes on the child's engine thread once a datagram arrives.
    std::promise<std::error_code> woke;
    auto done = woke.get_future();
    auto wait = [](std::shared_ptr<UdpPacketSocket> s,
                   std::promise<std::error_code>& out) -> asio::awaitable<void> {
      auto ec = co_await s->wait_readable();
      out.set_value(ec);
    };
    asio::co_spawn((*sock)->get_executor(), wait(*sock, woke), asio::detached);
    // Sent from the engine thread after the wait above has started (its handlers run in order).
    std::atomic<bool> sent{false};
    asio::post((*sock)->get_executor(), [s = *sock, &sent] {
      const std::uint8_t byte = 1;
      std::span<const std::uint8_t> one(&byte, 1);
      sent = s->try_send(s->local_endpoint(), std::span(&one, 1)).has_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ::_exit(4);
    if (!sent) ::_exit(3);
    ::_exit(done.get() ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nilvo::transport::quic::testing
