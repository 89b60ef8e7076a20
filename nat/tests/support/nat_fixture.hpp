#pragma once
// Test support for the NAT module: a real hub on a loopback port (its own runtime), a fake
// signalling connection whose events the test feeds and whose outbound messages it reads, and
// small coroutine helpers.

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "signal-server/hub.hpp"
#include "signal/client.hpp"
#include "signal/tests/support/fake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "runtime/tests/support/co_assert.hpp"

namespace nilvo::nat::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using runtime::sleep_for;

// Sets environment variables for the life of the object (restores them after); a nullopt value
// unsets the variable.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A hub serving /ws on 127.0.0.1 (an ephemeral port) from a runtime of its own.
class LocalHub {
 public:
  explicit LocalHub(signal_server::HubConfig config = default_config(), const std::string& host = "127.0.0.1");
  ~LocalHub();
  static signal_server::HubConfig default_config();
  std::uint16_t port() const { return port_; }
  std::string url() const;

 private:
  runtime::Runtime rt_;
  signal_server::HubRouter router_;
  std::string host_;
  std::uint16_t port_ = 0;
};

// A SignalClient without a hub: the test pushes events and reads what was sent.
using signal::testing::FakeSignal;
using signal::testing::make_fake_signal;

// Waits (at most 5 s) until the hub says the room has both members; other events are put back.
asio::awaitable<bool> wait_peer_joined(signal::SignalClient& client);

// A valid fingerprint text made of one repeated hex digit.
std::string fingerprint_of(char digit);

}  // namespace nilvo::nat::testing
