#include "agent/https/offer_wait.hpp"

#include "nat/handshake.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nilvo::agent {

namespace asio = boost::asio;

asio::awaitable<std::expected<signal::Offer, std::string>> await_https_offer(
    signal::SignalClient& client, OfferWaitTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto deadline = runtime::now() + timings.limit;
  std::optional<signal::Offer> held;
  Clock::time_point settle_at{};
  runtime::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(held ? settle_at : deadline);
    auto next = client.recv();
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(next) || std::move(tick));
    if (r.index() == 1) {
      if (held) co_return std::move(*held);
      co_return std::unexpected(std::string("https: timed out waiting for the peer's offer"));
    }
    auto ev = std::move(std::get<0>(r));
    if (!ev || std::holds_alternative<signal::event::Bye>(*ev)) {
      if (held) co_return std::move(*held);
      co_return std::unexpected(std::string("signal closed before peer offer"));
    }
    if (auto* e = std::get_if<signal::event::Error>(&*ev)) {
      co_return std::unexpected("signal: " + e->message);
    }
    if (auto* o = std::get_if<signal::event::Offer>(&*ev)) {
      if (auto bad = nat::check_wire_rev(o->offer.wire_rev, o->offer.wire_min)) {
        co_return std::unexpected(std::move(*bad));
      }
      held = std::move(o->offer);
    }
    if (held) settle_at = runtime::now() + timings.settle;
  }
}

}  // namespace nilvo::agent
