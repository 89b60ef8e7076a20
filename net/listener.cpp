#include "net/listener.hpp"

#include "platform/descriptors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace nilvo::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::expected<tcp::acceptor, std::string> bind_with(const asio::any_io_executor& ex,
                                                    const tcp::endpoint& ep, bool dual_stack) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec && !platform::close_on_exec(a.native_handle())) ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec && dual_stack) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  // As deep a queue of finished handshakes as the system allows (net.core.somaxconn caps it): a
  // burst of connects beyond the queue is dropped by the kernel and retried by the clients a
  // second later, before the server can accept them, let alone answer or refuse them.
  if (!ec) a.listen(kListenBacklog, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return std::unexpected(ec.message());
  }
  return a;
}

}  // namespace

std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port_text = text.substr(colon + 1);
  if (colon == 0 && port_text.starts_with('+')) port_text.remove_prefix(1);  // ":+port", as bind_listener takes it
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  auto host = text.substr(0, colon);
  boost::system::error_code ec;
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    ip = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return std::pair{ip, static_cast<std::uint16_t>(port)};
}

std::expected<tcp::acceptor, std::string> bind_wildcard_listener(const asio::any_io_executor& ex, bool v6,
                                                                  std::uint16_t port) {
  if (v6) return bind_with(ex, tcp::endpoint(asio::ip::address_v6::any(), port), true);
  return bind_with(ex, tcp::endpoint(asio::ip::address_v4::any(), port), false);
}

std::expected<tcp::acceptor, std::string> bind_endpoint(const asio::any_io_executor& ex,
                                                        const tcp::endpoint& ep) {
  return bind_with(ex, ep, false);
}

asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(std::string_view text) {
  auto ex = co_await asio::this_coro::executor;
  if (text.starts_with(':')) {
    std::string_view digits = text.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t port = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) {
        ok = false;
        break;
      }
    }
    if (!ok) co_return std::unexpected("bad port in bind address \"" + std::string(text) + "\"");
    auto v6 = bind_wildcard_listener(ex, true, static_cast<std::uint16_t>(port));
    if (v6) co_return v6;
    co_return bind_wildcard_listener(ex, false, static_cast<std::uint16_t>(port));
  }
  auto colon = text.rfind(':');
  std::string host(colon == std::string_view::npos ? text : text.substr(0, colon));
  std::string service(colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  if (results.empty()) co_return std::unexpected(std::string("could not resolve to any address"));
  std::string last;
  for (const auto& r : results) {
    auto a = bind_endpoint(ex, r.endpoint());
    if (a) co_return a;
    last = a.error();
  }
  co_return std::unexpected(last);
}

}  // namespace nilvo::net
