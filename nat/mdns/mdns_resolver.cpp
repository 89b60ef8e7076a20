#include "nat/mdns/mdns_resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>

#include "core/crypto.hpp"
#include "nat/mdns/mdns_message.hpp"
#include "runtime/timer.hpp"

namespace nilvo::nat {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kMaxPacket = 9000;
constexpr auto kFirstResend = std::chrono::seconds(1);

// One multicast socket of the querier (IPv4 or IPv6) with its receive buffer.
struct Querier {
  udp::socket socket;
  udp::endpoint group;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kMaxPacket);
  udp::endpoint from;
  bool usable = false;

  Querier(const asio::any_io_executor& ex, const udp::endpoint& g) : socket(ex), group(g) {}

  // Open, bound to an ephemeral port; false (and left unusable) on failure.
  bool open(std::string& error) {
    boost::system::error_code ec;
    const auto proto = group.protocol();
    socket.open(proto, ec);
    if (!ec && proto == udp::v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(udp::endpoint(proto, 0), ec);
    if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) {
      error = ec.message();
      socket.close(ec);
      return false;
    }
    usable = true;
    return true;
  }
};

asio::awaitable<bool> send_query(Querier& q, const std::vector<std::uint8_t>& query,
                                 std::string& error) {
  if (!q.usable) co_return false;
  auto [ec, n] = co_await q.socket.async_send_to(asio::buffer(query), q.group,
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) {
    error = ec.message();
    co_return false;
  }
  co_return n == query.size();
}

// The next datagram of a usable socket; never completes for an unusable one (the wait ends
// with the timer or the caller's cancellation).
asio::awaitable<std::size_t> receive(Querier& q, runtime::Timer& idle) {
  if (!q.usable) {
    co_await idle.async_wait(asio::use_awaitable);
    co_return 0;
  }
  co_return co_await q.socket.async_receive_from(asio::buffer(q.buf), q.from, asio::use_awaitable);
}

// Addresses for `name` in the datagram `q` just received; none when it does not count.
std::vector<asio::ip::address> answers(const Querier& q, std::size_t n, const std::string& name) {
  if (q.from.port() != kMdnsPort) return {};
  auto parsed = parse_mdns_response(std::span(q.buf.data(), n), name);
  if (!parsed) return {};
  auto out = std::move(*parsed);
  const auto& src = q.from.address();
  for (auto& a : out) {
    if (a.is_v6() && a.to_v6().is_link_local() && src.is_v6()) {
      auto v6 = a.to_v6();
      v6.scope_id(src.to_v6().scope_id());
      a = v6;
    }
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve_mdns(
    std::string name, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::expected<std::vector<asio::ip::address>, std::string>;
  if (auto ok = check_mdns_name(name); !ok) co_return std::unexpected("mdns: " + ok.error());

  auto ex = co_await asio::this_coro::executor;
  const udp::endpoint group4(asio::ip::make_address(kMdnsGroupV4), kMdnsPort);
  const udp::endpoint group6(asio::ip::make_address(kMdnsGroupV6), kMdnsPort);
  Querier v4(ex, group4);
  Querier v6(ex, group6);
  std::string error;
  const bool open4 = v4.open(error);
  const bool open6 = v6.open(error);
  if (!open4 && !open6) co_return std::unexpected("mdns: " + error);

  std::uint16_t id = 0;
  core::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id));
  const auto query = build_mdns_query(name, id);

  const auto deadline = runtime::now() + timeout;
  auto next_send = runtime::now();
  auto resend = std::chrono::steady_clock::duration(kFirstResend);
  runtime::Timer timer(ex);
  runtime::Timer idle(ex, std::chrono::steady_clock::time_point::max());

  try {
    for (;;) {
      const auto now = runtime::now();
      if (now >= deadline) break;
      if (now >= next_send) {
        const bool sent4 = co_await send_query(v4, query, error);
        const bool sent6 = co_await send_query(v6, query, error);
        if (!sent4 && !sent6) co_return std::unexpected("mdns: " + error);
        next_send = now + resend;
        resend *= 2;
      }
      timer.expires_at(std::min(deadline, next_send));
      auto r4 = receive(v4, idle);
      auto r6 = receive(v6, idle);
      auto tick = timer.async_wait(asio::use_awaitable);
      auto got = co_await (std::move(r4) || std::move(r6) || std::move(tick));
      std::vector<asio::ip::address> found;
      if (got.index() == 0) found = answers(v4, std::get<0>(got), name);
      if (got.index() == 1) found = answers(v6, std::get<1>(got), name);
      if (!found.empty()) co_return Result(std::move(found));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return std::unexpected(std::string("mdns: cancelled"));
    co_return std::unexpected("mdns: " + e.code().message());
  }
  co_return std::unexpected("mdns: no answer for " + name);
}

}  // namespace nilvo::nat
