#include "agent/session/link_tasks.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/say.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/socket.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <variant>

namespace nilvo::agent {

namespace asio = boost::asio;
namespace quic = transport::quic;
using asio::ip::udp;

namespace {

// Aborts every task it holds when dropped.
struct TaskSet {
  std::vector<runtime::Task<void>> tasks;
  ~TaskSet() {
    for (auto& t : tasks) t.abort();
  }
};

asio::awaitable<std::optional<DialedSubflow>> dial_from(quic::Endpoint endpoint, udp::endpoint target,
                                                        const LinkCert& cert, std::string peer_fp,
                                                        std::string label) {
  auto config = quic::quic_client_config(cert, peer_fp);
  if (!config) co_return std::nullopt;
  config->server_name = "nilvo";
  auto connecting = endpoint.connect(target, *config);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::nullopt;
  co_return DialedSubflow{std::move(endpoint), std::move(*conn), std::move(label)};
}

// Runs every dial at once and bonds each subflow as it comes up; the number bonded.
asio::awaitable<std::size_t> bond_dialed(SubflowDialArgs& a,
                                         std::vector<asio::awaitable<std::optional<DialedSubflow>>> dials) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::unbounded_channel<std::optional<DialedSubflow>>();
  TaskSet set;
  const std::size_t taken = dials.size();
  for (auto& dial : dials) {
    auto sender = tx;
    set.tasks.push_back(runtime::spawn(
        ex, [](runtime::Sender<std::optional<DialedSubflow>> out,
               asio::awaitable<std::optional<DialedSubflow>> work) -> asio::awaitable<void> {
          auto r = co_await std::move(work);
          (void)out.try_send(std::move(r));
        }(std::move(sender), std::move(dial))));
  }
  { auto drop = std::move(tx); }
  std::size_t bonded = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    auto next = co_await rx.recv();
    if (!next) break;  // every sender gone: the remaining dials ended abnormally
    if (!*next) continue;
    auto& sub = **next;
    transport::bond_subflow(a.bonded, std::move(sub.connection), std::move(sub.endpoint),
                            std::move(sub.label));
    ++bonded;
  }
  co_return bonded;
}

// Runs as a task of its own that may outlive the caller's frame: everything by value.
asio::awaitable<std::optional<DialedSubflow>> dial_upgrade_lane(udp::endpoint target, LinkCert cert,
                                                                std::string peer_fingerprint,
                                                                std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = quic_udp_socket(ex, std::nullopt);
  if (!endpoint) co_return std::nullopt;
  auto dialing = dial_from(std::move(*endpoint), target, cert, std::move(peer_fingerprint), "direct-upgrade");
  auto got = co_await within(std::move(dialing), limit);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

asio::awaitable<void> dial_work(SubflowDialArgs& a) {
  std::vector<asio::awaitable<std::optional<DialedSubflow>>> dials;
  if (a.upgrade_dial) {
    const std::size_t lanes = std::max<std::size_t>(a.path_count, 1);
    for (std::size_t i = 0; i < lanes; ++i) dials.push_back(dial_upgrade_lane(a.target, a.cert, a.peer_fingerprint, a.limit));
    auto bonding = bond_dialed(a, std::move(dials));
    const auto bonded = co_await std::move(bonding);
    if (bonded > 0) say("[direct-upgrade] bonded a real-UDP subflow\n", runtime::EventLevel::info);
    co_return;
  }
  for (const auto& iface : a.interfaces) {
    if (dials.size() >= a.path_count) break;
    if (iface.ip.is_v4() != a.target.address().is_v4()) continue;
    dials.push_back(dial_interface_subflow(iface, a.target, a.cert, a.peer_fingerprint, a.limit));
  }
  auto bonding = bond_dialed(a, std::move(dials));
  const auto bonded = co_await std::move(bonding);
  if (bonded > 0) say(fmt::format("[multiconnect] QUIC bonded {} extra subflow(s) (dialer)\n", bonded), runtime::EventLevel::info);
}

// Each subflow is bonded as soon as it is accepted: the peer opens streams on a subflow it has
// bonded without waiting for its other dials.
asio::awaitable<void> accept_work(SubflowAcceptArgs& a) {
  const auto deadline = runtime::now() + a.limit;
  std::size_t accepted = 0;
  while (accepted < a.count) {
    const auto remaining = deadline - runtime::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) break;
    // The engine's accept yields connections whose handshake has completed, so one limit
    // covers the incoming connection and its handshake.
    auto accepting = a.endpoint.accept();
    auto got = co_await within(std::move(accepting), remaining);
    if (!got) break;
    if (!*got) {
      if (got->error() == "endpoint closed") break;
      continue;
    }
    transport::bond_subflow(a.bonded, std::move(**got), a.endpoint, "");
    ++accepted;
  }
  if (accepted == 0) co_return;
  if (a.upgrade_accept) {
    say("[direct-upgrade] accepted a real-UDP subflow\n", runtime::EventLevel::info);
  } else {
    say(fmt::format("[multiconnect] QUIC bonded {} extra subflow(s) (listener)\n", accepted),
        runtime::EventLevel::info);
  }
}

}  // namespace

asio::awaitable<void> link_watcher(std::shared_ptr<PathSocket> socket, quic::Connection connection) {
  using namespace asio::experimental::awaitable_operators;
  auto path_end = socket->wait_closed();
  auto conn_end = connection.closed();
  auto first = co_await (std::move(path_end) || std::move(conn_end));
  if (first.index() == 0) connection.close(0, std::string_view("link closed"));
}

std::expected<quic::Endpoint, std::string> quic_udp_socket(const asio::any_io_executor& ex,
                                                           const std::optional<BondInterface>& iface) {
  boost::system::error_code ec;
  udp::socket sock(ex);
  if (!iface) {
    sock.open(udp::v6(), ec);
    if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock.bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec) {
      boost::system::error_code ignored;
      sock.close(ignored);
      ec.clear();
      sock.open(udp::v4(), ec);
      if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
    }
  } else {
    const bool v6 = iface->ip.is_v6();
    sock.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) {
      transport::EgressInterface pin{iface->name, iface->index, iface->ip};
      transport::pin_egress_interface(sock.native_handle(), v6 ? AF_INET6 : AF_INET, pin);
      sock.bind(udp::endpoint(iface->ip, 0), ec);
    }
  }
  if (ec) return std::unexpected(ec.message());
  auto packet = quic::UdpPacketSocket::adopt(std::move(sock));
  return quic::Endpoint::create(std::move(packet));
}

asio::awaitable<std::optional<DialedSubflow>> dial_interface_subflow(BondInterface iface,
                                                                     udp::endpoint target,
                                                                     LinkCert cert,
                                                                     std::string peer_fingerprint,
                                                                     std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = quic_udp_socket(ex, iface);
  if (!endpoint) co_return std::nullopt;
  std::string label = iface.name ? *iface.name : iface.ip.to_string();
  auto dialing = dial_from(std::move(*endpoint), target, cert, std::move(peer_fingerprint),
                           std::move(label));
  auto got = co_await within(std::move(dialing), limit);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// The work, dropped unfinished when the primary connection ends first.
static asio::awaitable<void> until_primary_ends(asio::awaitable<void> work, quic::Connection primary) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = primary.closed();
  co_await (std::move(work) || std::move(ended));
}

asio::awaitable<void> subflow_dial_task(SubflowDialArgs args) {
  auto work = dial_work(args);
  co_await until_primary_ends(std::move(work), args.primary);
}

asio::awaitable<void> subflow_accept_task(SubflowAcceptArgs args) {
  auto work = accept_work(args);
  co_await until_primary_ends(std::move(work), args.primary);
}

}  // namespace nilvo::agent
