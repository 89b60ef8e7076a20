// Where an upgraded connection lives: with a session executor its WebSocket session runs there,
// apart from the connections that have not been upgraded, so a listener's pool that is busy
// does not hold back the session's messages.
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/raw_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The threads that served the sessions, the first one's last.
struct Seen {
  std::mutex mu;
  std::optional<std::thread::id> opened_thread;   // where `/later` sessions started
  std::optional<std::thread::id> session_thread;  // where they echoed
};

// A server on a runtime of one worker, with (or without) a session executor of one thread of its
// own; `/ws` echoes every message and records the thread its session runs on; `/later` does the
// same once it has moved to its home at the first message (WsAccept::home_when_used).
class Fixture {
 public:
  explicit Fixture(bool with_session_executor) {
    sessions_thread_ = std::thread([this] { sessions_.run(); });
    auto router = std::make_shared<Router>();
    router->route(http::verb::get, "/ws", [this](RequestContext&) -> asio::awaitable<Reply> {
      WsAccept a;
      a.on_open = [this](std::unique_ptr<WebSocketConn> ws) { return echo(std::move(ws)); };
      co_return a;
    });
    router->route(http::verb::get, "/later", [this](RequestContext&) -> asio::awaitable<Reply> {
      WsAccept a;
      a.home_when_used = true;
      a.on_open = [this](std::unique_ptr<WebSocketConn> ws) -> asio::awaitable<void> {
        note(seen_.opened_thread);
        std::optional<WsMoved> moved;
        if (ws->has_home()) {
          auto waiting = ws->wait_readable();
          if (!co_await std::move(waiting)) co_return;
          moved = ws->move_home();
        }
        if (!moved) {
          auto echoing = echo(std::move(ws));  // no home: served where it is
          co_await std::move(echoing);
          co_return;
        }
        auto echoing = asio::co_spawn(moved->home, echo(std::move(moved->conn)), asio::use_awaitable);
        co_await std::move(echoing);
      };
      co_return a;
    });
    router->route(http::verb::get, "/plain", [](RequestContext&) -> asio::awaitable<Reply> {
      co_return text_reply(http::status::ok, "ok");
    });
    HttpServerOptions o;
    if (with_session_executor) o.session_executor = [this] { return asio::any_io_executor(sessions_.get_executor()); };
    tcp::acceptor acceptor(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    rt_.spawn_detached(serve_http(std::move(acceptor), router, std::move(o)));
    rt_.start();
    asio::post(rt_.context(), [this] { pool_thread_ = std::this_thread::get_id(); pool_known_ = true; });
    for (int i = 0; i < 500 && !pool_known_; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Fixture() {
    release_pool();
    work_.reset();
    sessions_.stop();
    sessions_thread_.join();
    rt_.stop();
    rt_.join();
  }

  std::uint16_t port() const { return port_; }
  std::thread::id pool_thread() const { return pool_thread_; }
  std::thread::id sessions_thread() const { return sessions_thread_.get_id(); }
  std::optional<std::thread::id> session_thread() {
    std::lock_guard lock(seen_.mu);
    return seen_.session_thread;
  }
  std::optional<std::thread::id> opened_thread() {
    std::lock_guard lock(seen_.mu);
    return seen_.opened_thread;
  }

  // Takes the pool's one worker until release_pool() (at most 10 s): nothing else runs there.
  void hold_pool() {
    held_ = true;
    std::atomic<bool> holding{false};
    asio::post(rt_.context(), [this, &holding] {
      holding = true;
      for (int i = 0; i < 1000 && held_; ++i) std::this_thread::sleep_for(10ms);
    });
    for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(10ms);
  }
  void release_pool() { held_ = false; }

 private:
  void note(std::optional<std::thread::id>& where) {
    std::lock_guard lock(seen_.mu);
    where = std::this_thread::get_id();
  }
  asio::awaitable<void> echo(std::unique_ptr<WebSocketConn> ws) {
    note(seen_.session_thread);
    for (;;) {
      auto reading = ws->read();
      auto m = co_await std::move(reading);
      if (!m) co_return;
      auto writing = ws->write(m->binary, "echo:" + m->data);
      co_await std::move(writing);
    }
  }

  // Kept for the rest of the process, as the QUIC engine keeps its I/O contexts: a session
  // still there at the end holds its connection's first task (on the runtime), and a first task
  // still on the runtime holds a strand of this context.
  static asio::io_context& kept_context() {
    static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;
    return *kept->emplace_back(std::make_unique<asio::io_context>(1));
  }

  runtime::Runtime rt_{runtime::Runtime::Options{1}};
  asio::io_context& sessions_ = kept_context();
  asio::executor_work_guard<asio::io_context::executor_type> work_{sessions_.get_executor()};
  std::thread sessions_thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> pool_known_{false};
  std::thread::id pool_thread_;
  std::atomic<bool> held_{false};
  Seen seen_;
};

// A blocking WebSocket client whose reads give up after `wait`.
struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  WsClient(std::uint16_t port, std::chrono::seconds wait, const char* path = "/ws") {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("localhost", path);
  }
  // The echo of `text`, or empty when none came in time.
  std::string echo(const std::string& text) {
    boost::system::error_code ec;
    ws.write(asio::buffer(text), ec);
    if (ec) return {};
    boost::beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) return {};
    return boost::beast::buffers_to_string(b.data());
  }
};

TEST(SessionExecutor, AnUpgradedConnectionsSessionRunsOnItWhenOneIsNamed) {
  struct Case {
    bool with_session_executor;
    const char* what;
  };
  for (const Case c : {Case{true, "moved to the session executor"}, Case{false, "stays on the listener's pool"}}) {
    Fixture f(c.with_session_executor);
    WsClient client(f.port(), 5s);
    EXPECT_EQ(client.echo("a"), "echo:a") << c.what;
    const auto ran_on = f.session_thread();
    ASSERT_TRUE(ran_on.has_value()) << c.what;
    EXPECT_EQ(*ran_on, c.with_session_executor ? f.sessions_thread() : f.pool_thread()) << c.what;
  }
}

// The listener's pool held outright (as a flood of connections that never finish a request
// keeps it busy): a session already moved goes on echoing, and a new upgrade, which needs the
// pool for its request, waits for it like any other request.
// With home_when_used a socket stays on the pool until its peer sends, then moves with nothing
// lost: messages sent back to back right after the 101 come back whole and in order from the
// session executor (or from the pool, without one).
TEST(SessionExecutor, ASocketMovesHomeAtItsFirstMessage) {
  for (const bool with_session_executor : {true, false}) {
    Fixture f(with_session_executor);
    WsClient client(f.port(), 5s, "/later");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.opened_thread(), f.pool_thread()) << with_session_executor;
    if (with_session_executor) {
      EXPECT_FALSE(f.session_thread().has_value()) << "moved before its peer sent anything";
    }
    const std::vector<std::string> texts{"one", std::string(70, 'b'), std::string(3000, 'c'), "four"};
    for (const auto& t : texts) client.ws.write(asio::buffer(t));
    for (const auto& t : texts) {
      boost::beast::flat_buffer b;
      boost::system::error_code ec;
      client.ws.read(b, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "echo:" + t);
    }
    EXPECT_EQ(f.session_thread(), with_session_executor ? f.sessions_thread() : f.pool_thread());
    client.ws.close(websocket::close_code::normal);
  }
}

TEST(SessionExecutor, AHeldPoolDoesNotHoldBackAMovedSession) {
  Fixture f(true);
  WsClient established(f.port(), 2s);
  ASSERT_EQ(established.echo("before"), "echo:before");

  f.hold_pool();
  for (int i = 0; i < 20; ++i) {
    const std::string text = "during " + std::to_string(i);
    EXPECT_EQ(established.echo(text), "echo:" + text) << "the session waited for the held pool";
  }
  testkit::RawSocket plain(f.port());
  ASSERT_TRUE(plain.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  pollfd answered{plain.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&answered, 1, 300), 0) << "a request that has not been upgraded is served by the pool";

  f.release_pool();
  EXPECT_NE(plain.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_EQ(established.echo("after"), "echo:after");
}

}  // namespace
}  // namespace nilvo::net
