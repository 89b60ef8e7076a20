#include "cli/net_checks.hpp"
#include "cli/console.hpp"
#include "cli/sanitize.hpp"

#include "agent/base/deadline.hpp"
#include "agent/session/usable_interfaces.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "transport/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <set>

#include <fmt/format.h>

namespace nilvo::cli {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

transport::EgressInterface egress_of(const agent::BondInterface& i) {
  return transport::EgressInterface{i.name, i.index, i.ip};
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_pinned(
    const agent::BondInterface& iface, tcp::endpoint server, std::chrono::milliseconds limit) {
  auto attempt = transport::tcp_connect_pinned(server, egress_of(iface));
  auto r = co_await agent::within(std::move(attempt), limit);
  if (!r) co_return std::unexpected(std::string("connect timed out"));
  if (!*r) co_return std::unexpected(r->error().message());
  co_return std::move(**r);
}

struct Resolved {
  tcp::endpoint endpoint;
};

asio::awaitable<std::expected<tcp::endpoint, std::string>> resolve_v4(const std::string& host,
                                                                      std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(port);
  auto resolving = resolver.async_resolve(host, service, kTok);
  auto [ec, results] = co_await std::move(resolving);
  if (ec) co_return std::unexpected("resolve " + host + ": " + ec.message());
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) co_return r.endpoint();
  }
  co_return std::unexpected("no IPv4 address for " + host);
}

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

asio::awaitable<std::expected<std::string, std::string>> read_all(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto reading = s.async_read_some(asio::buffer(buf), kTok);
    auto [ec, n] = co_await std::move(reading);
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return std::unexpected(ec.message());
  }
}

}  // namespace

std::string probe_label(const agent::BondInterface& iface) {
  return iface.ip.to_string() + " [" + iface.name.value_or("?") + "]";
}

std::expected<std::string, std::string> echo_body_line(std::string_view response) {
  const auto sep = response.find("\r\n\r\n");
  if (sep == std::string_view::npos) return std::unexpected(std::string("empty response body"));
  std::string_view body = response.substr(sep + 4);
  if (auto next = body.find("\r\n\r\n"); next != std::string_view::npos) body = body.substr(0, next);
  body = core::env::trim_ascii(body);
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::env::trim_ascii(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return std::unexpected(std::string("empty response body"));
}

asio::awaitable<std::expected<std::string, std::string>> egress_probe(agent::BondInterface iface,
                                                                      tcp::endpoint server,
                                                                      std::string host,
                                                                      ProbeTimeouts timeouts) {
  auto sock = co_await connect_pinned(iface, server, timeouts.connect);
  if (!sock) co_return std::unexpected(sock.error());
  const std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: nilvo-egress-check\r\n\r\n";
  auto writing = asio::async_write(*sock, asio::buffer(req), kTok);
  auto [wec, wn] = co_await std::move(writing);
  (void)wn;
  if (wec) co_return std::unexpected(wec.message());
  auto reading = read_all(*sock);
  auto response = co_await agent::within(std::move(reading), timeouts.read);
  if (!response) co_return std::unexpected(std::string("read timed out"));
  if (!*response) co_return std::unexpected(response->error());
  co_return echo_body_line(core::lossy_utf8(**response));  // read as UTF-8, invalid bytes as U+FFFD
}

asio::awaitable<std::expected<DownloadResult, std::string>> download_probe(
    agent::BondInterface iface, tcp::endpoint server, std::string host, std::string path,
    std::uint64_t limit, ProbeTimeouts timeouts) {
  auto sock = co_await connect_pinned(iface, server, timeouts.connect);
  if (!sock) co_return std::unexpected(sock.error());
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  auto writing = asio::async_write(*sock, asio::buffer(req), kTok);
  auto [wec, wn] = co_await std::move(writing);
  (void)wn;
  if (wec) co_return std::unexpected(wec.message());
  std::vector<char> buf(65536);
  const auto start = runtime::now();
  std::string header;
  bool in_body = false;
  std::uint64_t count = 0;
  while (count < limit) {
    auto read = sock->async_read_some(asio::buffer(buf), kTok);
    auto r = co_await agent::within(std::move(read), timeouts.stall);
    if (!r) break;
    auto [ec, n] = *r;
    if (!in_body) {
      header.append(buf.data(), n);
      if (auto sep = header.find("\r\n\r\n"); sep != std::string::npos) {
        in_body = true;
        count += header.size() - (sep + 4);
        header.clear();
      }
    } else {
      count += n;
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ec.message());
  }
  const double secs = std::chrono::duration<double>(runtime::now() - start).count();
  co_return DownloadResult{count, secs};
}

asio::awaitable<std::expected<void, std::string>> run_egress_check(EgressCheck cmd,
                                                                   std::uint16_t port) {
  auto ifaces = agent::usable_interfaces(cmd.interface);
  if (ifaces.empty()) co_return std::unexpected(std::string("no usable interfaces resolved — run `nilvo interfaces`"));
  auto server = co_await resolve_v4(cmd.host, port);
  if (!server) co_return std::unexpected(server.error());
  print_stderr("egress check via http://" + cmd.host + " (" + endpoint_text(*server) + "):\n");
  std::set<std::string> distinct;
  for (const auto& iface : ifaces) {
    auto r = co_await egress_probe(iface, *server, cmd.host);
    if (r) {
      // The echo host's words reach the terminal only escaped.
      print_stdout(fmt::format("  {:<30} -> {}\n", probe_label(iface), sanitize_for_terminal(*r)));
      distinct.insert(*r);
    } else {
      print_stdout(fmt::format("  {:<30} -> ERROR: {}\n", probe_label(iface), r.error()));
    }
  }
  if (ifaces.size() >= 2) {
    if (distinct.size() == 1) {
      print_stderr("WARNING: every interface shows the SAME public IP — they share one uplink (bonding "
                "won't add bandwidth) or egress steering didn't take.\n");
    } else if (distinct.size() >= 2) {
      print_stderr("OK: " + std::to_string(distinct.size()) +
                " distinct public IPs — the links egress different networks, so multiconnect will "
                "aggregate their bandwidth.\n");
    } else {
      print_stderr("all probes failed — could not reach " + cmd.host + " on any interface\n");
    }
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> run_speed_check(SpeedCheck cmd,
                                                                  std::uint16_t port) {
  auto ifaces = agent::usable_interfaces(cmd.interface);
  if (ifaces.empty()) co_return std::unexpected(std::string("no usable interfaces resolved — run `nilvo interfaces`"));
  auto server = co_await resolve_v4(cmd.host, port);
  if (!server) co_return std::unexpected(server.error());
  const std::uint64_t cap = cmd.mb > UINT64_MAX / 1048576 ? UINT64_MAX : cmd.mb * 1048576;
  print_stderr("speed check: pulling up to " + std::to_string(cmd.mb) + " MB/link from http://" + cmd.host +
            cmd.path + " (" + endpoint_text(*server) + ") over " + std::to_string(ifaces.size()) +
            " interface(s) concurrently…\n");
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Task<std::expected<DownloadResult, std::string>>> tasks;
  for (const auto& iface : ifaces) {
    tasks.push_back(runtime::spawn(ex, download_probe(iface, *server, cmd.host, cmd.path, cap)));
  }
  double sum = 0;
  std::size_t measured = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto joined = co_await tasks[i].join();
    if (!joined) continue;
    const std::string label = fmt::format("  {:<30}", probe_label(ifaces[i]));
    const auto& r = *joined;
    if (!r) {
      print_stdout(label + " ERROR: " + r.error() + "\n");
    } else if (r->seconds > 0) {
      const double mbit = static_cast<double>(r->bytes) * 8 / r->seconds / 1'000'000;
      print_stdout(fmt::format("{} {:>8.1f} Mbit/s   ({:.1f} MB in {:.1f}s)\n", label, mbit,
                            static_cast<double>(r->bytes) / 1048576.0, r->seconds));
      sum += mbit;
      ++measured;
    } else {
      print_stdout(label + " (no data)\n");
    }
  }
  if (measured >= 2) {
    print_stderr(fmt::format("AGGREGATE (sum of concurrent per-link rates): {:.1f} Mbit/s — this is the "
                          "bandwidth multiconnect bonds together.\n",
                          sum));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace nilvo::cli
