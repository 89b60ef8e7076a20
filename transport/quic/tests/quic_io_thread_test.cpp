// The engine's own I/O threads: real UDP sockets move onto them unless NILVO_QUIC_IO_THREAD=0 or
// no engine is installed, transfers work across them, and a forked child runs an engine of its
// own.

// GCC 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly
// when both are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <stdexcept>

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

// A child made by fork() after the parent's engine threads started runs endpoints on an engine
// of its own.
TEST(QuicIoThreadFork, ChildStartsItsOwnThreads) {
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
