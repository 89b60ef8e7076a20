// The events stream and the local API under load, in one process: 200 pages on /api/events,
// one of which never reads, while 100,000 events are published (every reading page gets all
// of them, in order, and memory stays bounded); then 1,000 requests at once. The first case
// moves 20 million frames: about 10 s under the sanitizers of the dev tree on a quiet machine
// (a busy one takes a few times that), some 6 s in the release tree.
#include "webd/tests/support/live_daemon.hpp"
#include "tests/testkit/peak_memory.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <thread>

// Freed memory in a small quarantine, so that resident memory shows what the daemon holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"; }

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr int kPages = 200;
constexpr int kEvents = 100000;
constexpr int kBatch = 200;  // well inside the channel's 512 events of history

// The pages read cheaply beside the daemon's writing, which is what this test loads: plain
// sockets on the io_context's own executor type, one io_context per reading thread.
using PageSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

struct Page {
  explicit Page(asio::io_context& io) : ws(io.get_executor()) {}
  websocket::stream<PageSocket> ws;
  beast::flat_buffer buf;
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  bool reading = true;
};

void read_next(Page& p) {
  p.ws.async_read(p.buf, [&p](beast::error_code ec, std::size_t) {
    if (ec) return;
    const std::string frame = beast::buffers_to_string(p.buf.data());
    p.buf.consume(p.buf.size());
    const int n = p.received.load();
    if (frame.find("\"id\":\"" + std::to_string(n) + "\"") == std::string::npos) p.in_order = false;
    p.received.store(n + 1);
    read_next(p);
  });
}

TEST(EventsLoad, TwoHundredPagesOneStalledAllEventsArrive) {
  // 20 million frames: the daemon and the pages each get a thread per two processors (the load
  // tests run alone).
  const std::size_t threads = std::max(4u, std::thread::hardware_concurrency() / 2);
  testing::LiveDaemon d({}, threads);
  auto live = d.state().live;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (std::size_t i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<Page>> pages;
  const std::string cookie = d.cookie();
  for (int i = 0; i < kPages; ++i) {
    auto page = std::make_unique<Page>(*ios[static_cast<std::size_t>(i) % threads]);
    auto& sock = page->ws.next_layer();
    sock.open(asio::ip::tcp::v4());
    page->reading = i != 0;  // page 0 never reads
    if (!page->reading) sock.set_option(asio::socket_base::receive_buffer_size(4096));
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), d.port()));
    page->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set("origin", d.origin());
      req.set("cookie", cookie);
    }));
    page->ws.handshake("127.0.0.1:" + std::to_string(d.port()), "/api/events");
    pages.push_back(std::move(page));
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && live->subscribers() < kPages; ++i) std::this_thread::sleep_for(10ms);
    return live->subscribers() == kPages;
  }());
  for (auto& p : pages) {
    if (p->reading) read_next(*p);
  }
  std::vector<std::thread> readers;
  for (auto& io : ios) readers.emplace_back([&io] { io->run(); });

  const auto rss_before = testkit::proc_status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const auto slowest = [&] {
    int min = kEvents;
    for (auto& p : pages) {
      if (p->reading) min = std::min(min, p->received.load());
    }
    return min;
  };
  for (int sent = 0; sent < kEvents;) {
    for (int i = 0; i < kBatch && sent < kEvents; ++i, ++sent) {
      WsTagEvent e;
      e.event = "message";
      e.id = std::to_string(sent);
      live->send(e);
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (slowest() < sent - kBatch && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(slowest(), sent - kBatch) << "a reading page fell behind at event " << sent;
    if (sent % 10000 == 0) {
      std::printf("  %d events, %.1f s\n", sent,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::fflush(stdout);
    }
  }
  const auto last = std::chrono::steady_clock::now() + 120s;
  while (slowest() < kEvents && std::chrono::steady_clock::now() < last) std::this_thread::sleep_for(5ms);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto rss_after = testkit::proc_status_kb("VmRSS");
  std::printf("events load: %d events to %d pages (1 stalled) in %.1f s, %.0f frames/s; RSS %llu -> %llu kB\n",
              kEvents, kPages, secs, (kPages - 1) * kEvents / secs, static_cast<unsigned long long>(rss_before),
              static_cast<unsigned long long>(rss_after));
  for (auto& p : pages) {
    if (!p->reading) continue;
    EXPECT_EQ(p->received.load(), kEvents);
    EXPECT_TRUE(p->in_order.load());
  }
  EXPECT_LT(rss_after, rss_before + 256 * 1024) << "memory must not grow with the stalled page's backlog";
  // The stalled page is still subscribed and the others are still served.
  EXPECT_EQ(live->subscribers(), static_cast<std::size_t>(kPages));
  for (auto& io : ios) io->stop();
  for (auto& t : readers) t.join();
}

TEST(EventsLoad, ThousandConcurrentRequests) {
  testing::LiveDaemon d;
  constexpr int kRequests = 1000;
  asio::io_context io;
  std::atomic<int> ok{0}, done{0};
  struct Exchange {
    explicit Exchange(asio::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    beast::http::request<beast::http::empty_body> req;
    beast::http::response<beast::http::string_body> res;
    beast::flat_buffer buf;
  };
  std::vector<std::shared_ptr<Exchange>> all;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), d.port());
  for (int i = 0; i < kRequests; ++i) {
    auto x = std::make_shared<Exchange>(io);
    x->req = {beast::http::verb::get, i % 2 ? "/api/defaults" : "/api/settings", 11};
    x->req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(d.port()));
    x->req.set("x-nilvo-token", d.token());
    x->stream.expires_after(120s);
    x->stream.async_connect(at, [x, &ok, &done](beast::error_code ec) {
      if (ec) { ++done; return; }
      beast::http::async_write(x->stream, x->req, [x, &ok, &done](beast::error_code wec, std::size_t) {
        if (wec) { ++done; return; }
        beast::http::async_read(x->stream, x->buf, x->res, [x, &ok, &done](beast::error_code rec, std::size_t) {
          if (!rec && x->res.result_int() == 200) ++ok;
          ++done;
        });
      });
    });
    all.push_back(x);
  }
  const auto start = std::chrono::steady_clock::now();
  io.run();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("1000 concurrent requests: %d answered 200 in %.2f s\n", ok.load(), secs);
  EXPECT_EQ(done.load(), kRequests);
  EXPECT_EQ(ok.load(), kRequests);
}

}  // namespace
}  // namespace nilvo::webd
