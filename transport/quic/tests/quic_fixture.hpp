#pragma once
// Two pinned QUIC endpoints on loopback, driven by a private runtime.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <variant>

#include "runtime/runtime.hpp"
#include "transport/byte_stream.hpp"
#include "transport/cert.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/io_thread.hpp"
#include "transport/quic/udp_socket.hpp"

// ASSERT for coroutine bodies (gtest's ASSERT_* use `return`).
#include "runtime/tests/support/co_assert.hpp"

namespace nilvo::transport::quic::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs `aw` with a time limit; nullopt when the limit passed first.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> aw, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(aw) || sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Exactly n bytes of a byte stream as text ("<error text>" on failure).
template <class Reader>
asio::awaitable<std::string> read_text(Reader& r, std::size_t n) {
  std::string out(n, '\0');
  auto got = co_await read_exact(r, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
  if (!got) co_return "<" + got.error().text + ">";
  co_return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Reads a stream to its end.
inline asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_all(RecvStream& r) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return std::unexpected(n.error().text);
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A packet socket that hands every call to another one; tests override what they change.
class ForwardingSocket : public PacketSocket {
 public:
  explicit ForwardingSocket(std::shared_ptr<PacketSocket> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  UdpEndpoint local_endpoint() const override { return inner_->local_endpoint(); }
  std::size_t max_datagram_size() const override { return inner_->max_datagram_size(); }
  std::expected<std::size_t, std::error_code> try_send(
      const UdpEndpoint& to, std::span<const std::span<const std::uint8_t>> d) override {
    return inner_->try_send(to, d);
  }
  asio::awaitable<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  std::expected<std::size_t, std::error_code> try_receive(std::span<RecvSlot> slots) override {
    return inner_->try_receive(slots);
  }
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  void close() override { inner_->close(); }

 protected:
  std::shared_ptr<PacketSocket> inner_;
};

// A packet socket that can turn into a black hole (both ways).
class BlackHoleSocket final : public PacketSocket {
 public:
  explicit BlackHoleSocket(std::shared_ptr<PacketSocket> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> dark{false};
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  UdpEndpoint local_endpoint() const override { return inner_->local_endpoint(); }
  std::size_t max_datagram_size() const override { return inner_->max_datagram_size(); }
  std::expected<std::size_t, std::error_code> try_send(
      const UdpEndpoint& to, std::span<const std::span<const std::uint8_t>> d) override {
    if (dark) return d.size();
    return inner_->try_send(to, d);
  }
  asio::awaitable<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  std::expected<std::size_t, std::error_code> try_receive(std::span<RecvSlot> slots) override {
    auto r = inner_->try_receive(slots);
    if (r && dark) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    return r;
  }
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<PacketSocket> inner_;
};

class QuicPair : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.install();
    rt_ = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{4});
    auto s = self_signed_cert();
    auto c = self_signed_cert();
    ASSERT_TRUE(s && c);
    server_cert_ = *s;
    client_cert_ = *c;
  }
  void TearDown() override {
    for (auto& e : endpoints_) e.close();
    endpoints_.clear();
    // Every engine object goes before its runtime (its strands belong to the runtime).
    server_ep_ = {};
    client_ep_ = {};
    rt_.reset();
  }

  asio::any_io_executor ex() { return rt_->executor(); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return rt_->block_on(std::move(aw));
  }

  ServerConfig server_config(std::string_view pin, const TransportConfig& t = quic_transport_config()) {
    auto cfg = quic_server_config(server_cert_, pin);
    EXPECT_TRUE(cfg) << cfg.error();
    cfg->transport = t;
    return *cfg;
  }
  ClientConfig client_config(std::string_view pin, const TransportConfig& t = quic_transport_config()) {
    auto cfg = quic_client_config(client_cert_, pin);
    EXPECT_TRUE(cfg) << cfg.error();
    cfg->transport = t;
    return *cfg;
  }

  Endpoint bind(std::optional<ServerConfig> server, std::string_view addr = "127.0.0.1") {
    auto ep = Endpoint::bind_udp(ex(), UdpEndpoint(asio::ip::make_address(addr), 0), std::move(server));
    EXPECT_TRUE(ep) << ep.error();
    endpoints_.push_back(*ep);
    return *ep;
  }

  struct Pair {
    Connection client;
    Connection server;
  };

  // A server endpoint and a client endpoint with matching pins, connected.
  Pair connect_pair(const TransportConfig& t = quic_transport_config()) {
    server_ep_ = bind(server_config(client_cert_.fingerprint, t));
    client_ep_ = bind(std::nullopt);
    auto cc = client_config(server_cert_.fingerprint, t);
    return run([&]() -> asio::awaitable<Pair> {
      auto c = co_await client_ep_.connect(server_ep_.local_endpoint(), cc);
      EXPECT_TRUE(c) << c.error();
      auto s = co_await server_ep_.accept();
      EXPECT_TRUE(s) << s.error();
      co_return Pair{c ? *c : Connection{}, s ? *s : Connection{}};
    }());
  }

  Engine engine_;  // the engine's I/O threads, installed for the test; goes after the runtime
  std::unique_ptr<runtime::Runtime> rt_;
  LocalCert server_cert_, client_cert_;
  Endpoint server_ep_, client_ep_;
  std::vector<Endpoint> endpoints_;
};

}  // namespace nilvo::transport::quic::testing
