#include "signal-server/rendezvous/impairment.hpp"

#include "signal-server/rendezvous/registry.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace nilvo::signal_server {

std::uint64_t next_impair_seed() {
  static std::atomic<std::uint64_t> state{0};
  std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z | 1;
}

std::uint64_t impair_step(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

double impair_draw(std::uint64_t& x) {
  return static_cast<double>(impair_step(x) >> 11) * 0x1.0p-53;
}

bool impairment_active(const HubConfig& c) {
  return c.relay_drop_prob > 0.0 || c.relay_dup_prob > 0.0 || c.relay_delay_ms != 0;
}

namespace {

boost::asio::awaitable<void> deliver_copies(HubState& hub, const std::string& code,
                                            signal::Role peer_role, const OutFrame& frame, int copies) {
  for (int i = 0; i < copies; ++i) {
    auto delivery = deliver_to_peer(hub, code, peer_role, frame);
    co_await std::move(delivery);
  }
}

boost::asio::awaitable<void> delayed_delivery_task(HubHandle hub, std::string code, signal::Role peer_role,
                                                   OutFrame frame, std::uint64_t delay_ms, int copies) {
  runtime::Timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(delay_ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto delivery = deliver_copies(*hub, code, peer_role, frame, copies);
  co_await std::move(delivery);
}

}  // namespace

boost::asio::awaitable<void> deliver_impaired(HubHandle hub, std::string code, signal::Role peer_role,
                                              OutFrame frame, std::uint64_t& rng) {
  const auto& c = hub->config;
  if (c.relay_drop_prob > 0.0) {
    if (c.relay_drop_prob >= 1.0 || c.relay_drop_prob > impair_draw(rng)) co_return;
  }
  int copies = 1;
  if (c.relay_dup_prob > 0.0) {
    if (c.relay_dup_prob >= 1.0 || c.relay_dup_prob > impair_draw(rng)) copies = 2;
  }
  std::uint64_t d = c.relay_delay_ms;
  if (d >= 8) d += impair_step(rng) % (std::min<std::uint64_t>(d / 8, 5) + 1);
  if (d == 0) {
    auto delivery = deliver_copies(*hub, code, peer_role, frame, copies);
    co_await std::move(delivery);
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, delayed_delivery_task(std::move(hub), std::move(code), peer_role,
                                                  std::move(frame), d, copies),
                        boost::asio::detached);
}

}  // namespace nilvo::signal_server
