#include "webd/shell/embedded_hub.hpp"

#include "net/listener.hpp"
#include "signal-server/hub.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/speedtest/speedtest_config.hpp"
#include "webd/shell/console.hpp"
#include "webd/shell/options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace nilvo::webd {

namespace asio = boost::asio;

std::string embedded_hub_address(std::string_view signal_addr, std::optional<unsigned short> bound_port) {
  if (signal_addr.starts_with(':')) {
    // Every address: this process reaches it over the loopback address.
    std::string_view port = signal_addr.substr(1);
    if (port.starts_with('+')) port.remove_prefix(1);
    return "127.0.0.1:" + (bound_port ? std::to_string(*bound_port) : std::string(port));
  }
  return bound_port ? address_as_bound(signal_addr, *bound_port) : std::string(signal_addr);
}

asio::awaitable<std::expected<EmbeddedHub, std::string>> start_embedded_hub(std::string_view signal_addr) {
  const std::string addr(signal_addr);  // named: the bind's coroutine reads it after this line
  auto binding = net::bind_listener(addr);
  auto listener = co_await std::move(binding);
  if (!listener) {
    co_return std::unexpected(
        fmt::format("nilvod: cannot bind embedded signal {}: {}", signal_addr, listener.error()));
  }
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  EmbeddedHub hub;
  hub.addr = embedded_hub_address(signal_addr, ec ? std::nullopt : std::optional<unsigned short>(local.port()));
  hub.signal_url = "ws://" + hub.addr + "/ws";
  hub.speedtest = signal_server::speedtest_tcp_addr_setting().has_value() || signal_server::cloud_quic_addr_setting().has_value();

  hub.sign_in = !signal_server::auth_settings_from_env().issuer.empty();
  // The relay beside it on port 8443 of the same host (of every address, with none).
  auto config = signal_server::daemon_hub_config(signal_addr);
  auto from_env = signal_server::apply_hub_env(config);
  std::ranges::move(signal_server::hub_env_read_at_start(), std::back_inserter(from_env));
  if (!from_env.empty()) {
    say("nilvod: embedded hub settings from the environment: " + fmt::format("{}", fmt::join(from_env, ", ")));
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, signal_server::run_embedded_hub(std::move(*listener), std::move(config)), asio::detached);
  say("embedded signaling on " + hub.signal_url + " (relay enabled)");
  co_return hub;
}

}  // namespace nilvo::webd
