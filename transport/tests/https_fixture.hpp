#pragma once
// Two peers of an HTTPS link on one machine: certificates, TLS configurations, a runtime with
// worker threads, and helpers that move bytes through link streams.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "transport/cert.hpp"
#include "transport/https_dial.hpp"
#include "transport/https_listener.hpp"
#include "transport/link.hpp"
#include "transport/tls.hpp"
#include "runtime/task.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace nilvo::transport::testing {

struct HttpsPeers {
  HttpsPeers();
  ~HttpsPeers();

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future);
  }

  // A direct listener on 127.0.0.1 (its accept loop running); returns its port and the pending
  // link.
  std::pair<std::uint16_t, std::future<std::expected<std::shared_ptr<HttpsLink>, std::string>>>
  listen_direct();

  HttpsDialInput dial_input(asio::ip::tcp::endpoint target, bool via_relay) const;

  asio::io_context io;
  std::vector<std::thread> threads;
  LocalCert listener_cert;
  LocalCert dialer_cert;
  TlsConfigPtr server_cfg;
  TlsConfigPtr client_cfg;
  SessionToken token{};
};

// Writes `n` bytes of a pattern seeded by `seed` in `chunk`-sized writes, then finishes.
asio::awaitable<IoResult<void>> send_pattern(LinkWriter& w, std::uint64_t seed, std::size_t n,
                                             std::size_t chunk);
// Reads to the end of the stream and checks the pattern; returns the byte count or an error text.
asio::awaitable<std::expected<std::size_t, std::string>> recv_pattern(LinkReader& r,
                                                                      std::uint64_t seed);
// Reads everything to the end of the stream.
asio::awaitable<std::expected<std::string, std::string>> read_all(LinkReader& r);

std::uint8_t pattern_byte(std::uint64_t seed, std::uint64_t i);

// ---------------------------------------------------------------------------------------------


inline HttpsPeers::HttpsPeers() {
  auto a = self_signed_cert();
  auto b = self_signed_cert();
  if (!a || !b) throw std::runtime_error("certificate generation failed");
  listener_cert = std::move(*a);
  dialer_cert = std::move(*b);
  auto s = tls_server_config(listener_cert, dialer_cert.fingerprint);
  auto c = tls_client_config(dialer_cert, listener_cert.fingerprint);
  if (!s || !c) throw std::runtime_error("tls configuration failed");
  server_cfg = *s;
  client_cfg = *c;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
}

inline HttpsPeers::~HttpsPeers() {
  io.stop();
  for (auto& t : threads) t.join();
}

inline std::pair<std::uint16_t, std::future<std::expected<std::shared_ptr<HttpsLink>, std::string>>>
HttpsPeers::listen_direct() {
  auto acc = https_listener_bind(io.get_executor(), 0);
  if (!acc) throw std::runtime_error(acc.error());
  const auto port = acc->local_endpoint().port();
  auto [ctx, rx] = https_accept_channels(io.get_executor());
  std::vector<runtime::Task<void>> tasks;
  tasks.push_back(runtime::spawn(io.get_executor(),
                                 https_accept_loop(std::move(*acc), server_cfg, ctx, token)));
  ctx.reset();
  auto fut = start(await_control_connection(std::move(tasks), dialer_cert.fingerprint,
                                            std::move(rx), true));
  return {port, std::move(fut)};
}

inline HttpsDialInput HttpsPeers::dial_input(asio::ip::tcp::endpoint target, bool via_relay) const {
  HttpsDialInput in;
  in.token = token;
  in.peer_fingerprint = listener_cert.fingerprint;
  in.target = target;
  in.via_relay = via_relay;
  return in;
}

inline std::uint8_t pattern_byte(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t x = (seed * 0x9E3779B97F4A7C15ULL) ^ (i / 8 * 0xBF58476D1CE4E5B9ULL);
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> ((i % 8) * 8));
}

inline asio::awaitable<IoResult<void>> send_pattern(LinkWriter& w, std::uint64_t seed, std::size_t n,
                                             std::size_t chunk) {
  std::vector<std::uint8_t> buf(chunk);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t len = std::min(chunk, n - done);
    for (std::size_t i = 0; i < len; ++i) buf[i] = pattern_byte(seed, done + i);
    std::span<const std::uint8_t> rest(buf.data(), len);
    while (!rest.empty()) {
      auto k = co_await w.write(rest);
      if (!k) co_return std::unexpected(k.error());
      rest = rest.subspan(*k);
    }
    done += len;
  }
  co_return co_await w.finish();
}

inline asio::awaitable<std::expected<std::size_t, std::string>> recv_pattern(LinkReader& r,
                                                                      std::uint64_t seed) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n) co_return std::unexpected(n.error().text);
    if (*n == 0) co_return total;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != pattern_byte(seed, total + i))
        co_return std::unexpected("mismatch at byte " + std::to_string(total + i));
    }
    total += *n;
  }
}

inline asio::awaitable<std::expected<std::string, std::string>> read_all(LinkReader& r) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n) co_return std::unexpected(n.error().text);
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// `n` parallel bidirectional streams from the dialer, each carrying its id byte and then
// `bytes` of its own pattern; the listener accepts them all and checks every byte.
inline void check_parallel_streams(HttpsPeers& p, std::shared_ptr<HttpsLink> dialer,
                                   std::shared_ptr<HttpsLink> listener, int n, std::size_t bytes,
                                   std::size_t chunk) {
  std::vector<std::future<IoResult<void>>> sends;
  for (int i = 0; i < n; ++i) {
    sends.push_back(p.start([](std::shared_ptr<HttpsLink> d, int id, std::size_t bytes,
                               std::size_t chunk) -> asio::awaitable<IoResult<void>> {
      auto s = co_await d->open_bi_inner();
      if (!s) co_return std::unexpected(IoError::other(s.error()));
      std::uint8_t hdr = static_cast<std::uint8_t>(id);
      if (auto ok = co_await write_all(*s->writer, std::span<const std::uint8_t>(&hdr, 1)); !ok)
        co_return ok;
      co_return co_await send_pattern(*s->writer, id, bytes, chunk + id);
    }(dialer, i, bytes, chunk)));
  }
  std::vector<std::future<std::expected<std::size_t, std::string>>> recvs;
  for (int i = 0; i < n; ++i) {
    recvs.push_back(p.start([](std::shared_ptr<HttpsLink> l)
                                -> asio::awaitable<std::expected<std::size_t, std::string>> {
      auto s = co_await l->accept_bi();
      if (!s) co_return std::unexpected(s.error());
      std::uint8_t id = 0;
      if (auto ok = co_await read_exact(*s->reader, std::span<std::uint8_t>(&id, 1)); !ok)
        co_return std::unexpected(ok.error().text);
      co_return co_await recv_pattern(*s->reader, id);
    }(listener)));
  }
  for (auto& s : sends) {
    auto r = s.get();
    EXPECT_TRUE(r) << r.error().text;
  }
  for (auto& r : recvs) {
    auto got = r.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, bytes);
  }
}

}  // namespace nilvo::transport::testing
