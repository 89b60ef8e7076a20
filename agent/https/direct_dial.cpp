#include "agent/https/direct_dial.hpp"

#include "agent/base/settings.hpp"
#include "nat/candidates.hpp"
#include "platform/descriptors.hpp"
#include "core/userdirs.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/https_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace nilvo::agent {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using ProbeResult = std::expected<SocketAddress, std::string>;

struct AbortAll {
  std::vector<runtime::Task<void>>& tasks;
  ~AbortAll() {
    for (auto& t : tasks) t.abort();
  }
};

void push_unique(std::vector<SocketAddress>& list, const SocketAddress& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

asio::awaitable<void> run_probe(SocketAddress address, std::size_t index, DirectDialTimings timings,
                                runtime::Sender<ProbeResult> out) {
  ProbeResult r;
  try {
    auto probing = probe_https_address(address, index, timings);
    r = co_await std::move(probing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    r = std::unexpected(fmt::format("https probe task failed: {}", e.what()));
  } catch (const std::exception& e) {
    r = std::unexpected(fmt::format("https probe task failed: {}", e.what()));
  }
  (void)out.try_send(std::move(r));
}

}  // namespace

std::vector<std::string> advertised_entries(std::string_view addresses) {
  std::vector<std::string> out;
  std::string_view rest = addresses;
  for (;;) {
    const auto comma = rest.find(',');
    auto piece = core::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) {
      if (out.size() == kMaxAdvertisedEntries) break;
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

asio::awaitable<std::vector<SocketAddress>> resolve_candidates(std::string_view addresses,
                                                               std::string& last_failure) {
  std::vector<SocketAddress> candidates;
  for (auto& entry : advertised_entries(addresses)) {
    auto resolving = resolve_first_address(entry);
    auto r = co_await std::move(resolving);
    if (!r) {
      last_failure = std::move(r.error());
      continue;
    }
    if (!nat::is_dialable_ip(r->address())) {
      last_failure = fmt::format("https: refusing to dial non-routable peer address {}",
                                 socket_address_text(*r));
      continue;
    }
    push_unique(candidates, *r);
  }
  co_return candidates;
}

void add_nat64_candidates(std::vector<SocketAddress>& candidates, const Nat64Prefix& prefix) {
  const std::size_t n = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto ip = candidates[i].address();
    if (!ip.is_v4() || !is_public_ipv4(ip.to_v4())) continue;
    push_unique(candidates, SocketAddress(nat64_synthesize(prefix, ip.to_v4()), candidates[i].port()));
  }
}

asio::awaitable<std::expected<SocketAddress, std::string>> probe_https_address(
    SocketAddress address, std::size_t index, DirectDialTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  runtime::Timer stagger(ex, timings.stagger * index);
  co_await stagger.async_wait(asio::use_awaitable);
  tcp::socket socket(ex);
  boost::system::error_code oec;
  socket.open(address.protocol(), oec);  // opened here, so that it is close-on-exec from the start
  if (!oec) (void)platform::close_on_exec(socket.native_handle());
  runtime::Timer limit(ex, timings.probe_limit);
  auto connect = socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  auto timeout = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(connect) || std::move(timeout));
  if (r.index() == 1) {
    co_return std::unexpected(
        fmt::format("https connect {}: no response (timed out)", socket_address_text(address)));
  }
  auto [ec] = std::get<0>(r);
  if (ec) {
    co_return std::unexpected(
        fmt::format("https connect {}: {}", socket_address_text(address), ec.message()));
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return address;
}

std::string direct_dial_failure(std::string_view addresses, std::string_view last_failure) {
  return fmt::format(
      "https: could not reach the receiver at any advertised address [{}] \xE2\x80\x94 make sure "
      "both machines are on the same LAN and the firewall allows nilvo (last: {})",
      addresses, last_failure);
}

asio::awaitable<std::expected<DirectDialResult, std::string>> https_direct_dial(
    HttpsToken token, std::string addresses, std::string fingerprint,
    std::vector<transport::EgressInterface> interfaces, const transport::LocalCert& cert,
    DirectDialTimings timings, Nat64Source nat64) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::string last_failure(kNoCandidatesText);

  auto resolving = resolve_candidates(addresses, last_failure);
  std::vector<SocketAddress> candidates = co_await std::move(resolving);

  std::optional<Nat64Prefix> prefix;
  if (nat64) {
    auto asking = nat64();
    prefix = co_await std::move(asking);
  } else {
    auto asking = nat64_prefix();
    prefix = co_await std::move(asking);
  }
  if (prefix && !candidates.empty()) add_nat64_candidates(candidates, *prefix);

  std::optional<SocketAddress> winner;
  if (!candidates.empty()) {
    auto [tx, rx] = runtime::unbounded_channel<ProbeResult>();
    std::vector<runtime::Task<void>> probes;
    AbortAll guard{probes};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      probes.push_back(runtime::spawn(ex, run_probe(candidates[i], i, timings, tx)));
    }
    tx.reset();
    for (;;) {
      std::optional<ProbeResult> r = co_await rx.recv();
      if (!r) break;  // every probe has ended
      if (*r) {
        winner = **r;
        break;
      }
      last_failure = std::move(r->error());
    }
  }

  if (!winner && !full_redial_enabled()) {
    co_return std::unexpected(direct_dial_failure(addresses, last_failure));
  }

  std::vector<SocketAddress> order;
  if (winner) order.push_back(*winner);
  for (const auto& c : candidates)
    if (!winner || c != *winner) order.push_back(c);

  for (const auto& address : order) {
    transport::HttpsDialInput input;
    input.interfaces = interfaces;
    input.token = token;
    input.peer_fingerprint = fingerprint;
    input.target = address;
    input.via_relay = false;
    runtime::Timer limit(ex, timings.dial_limit);
    auto dialing = transport::dial_https_link(std::move(input), cert);
    auto timeout = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(dialing) || std::move(timeout));
    if (r.index() == 1) {
      last_failure = fmt::format("https connect {}: no response (timed out)", socket_address_text(address));
      continue;
    }
    auto link = std::move(std::get<0>(r));
    if (link) co_return DirectDialResult{std::move(*link), address};
    last_failure = std::move(link.error());
  }
  co_return std::unexpected(direct_dial_failure(addresses, last_failure));
}

}  // namespace nilvo::agent
