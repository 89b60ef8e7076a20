// A relayed pair against a flood, for the tests of how the hub shares its processors between
// admission and the relay: a hub on a loopback port served as the test says, the whole test
// held to one processor, and 16 MiB relayed while a flood runs beside it.
#pragma once

#include <sched.h>

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

namespace nilvo::signal_server::testing {

// How a test serves the hub: the hub runtime's executor, the listener, the hub's router and its
// server options.
using ServeHub = std::function<boost::asio::awaitable<void>(
    boost::asio::any_io_executor, boost::asio::ip::tcp::acceptor, std::shared_ptr<const net::Router>,
    net::HttpServerOptions)>;

// A hub (the test configuration, no services) on a loopback port, on a runtime of two workers.
class ServedHub {
 public:
  explicit ServedHub(const ServeHub& serve);
  ~ServedHub();
  ServedHub(const ServedHub&) = delete;
  ServedHub& operator=(const ServedHub&) = delete;
  std::uint16_t port() const { return port_; }
  // Stops the hub's runtime and waits for its threads (what the hub made on it can then go
  // before the runtime itself); the destructor does it if this did not.
  void stop();

 private:
  bool stopped_ = false;
  runtime::Runtime rt_;
  HubRouter router_;
  std::uint16_t port_ = 0;
};

// Every thread started from here on (the hub's, the pair's, the flood's) on one processor of
// those this process may use, the one least busy now; all of them again at the end.
class OneProcessor {
 public:
  OneProcessor();
  ~OneProcessor();
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t allowed_{};
  bool pinned_ = false;
};

struct FloodRun {
  std::uint64_t relayed = 0;  // bytes that crossed the hub to the receiver
  std::uint64_t served = 0;   // the flood's tries that succeeded meanwhile
};

// Four threads run `once` against the hub without pause; once fifty succeeded, 16 MiB cross
// `pair` with eight 16 KiB messages in flight (as a transfer keeps its window full, so the
// relay always has work). `before_stop` runs after the relay, while the flood still runs.
FloodRun relay_during_flood(JoinedPair& pair, const std::function<bool()>& once,
                            const std::function<void()>& before_stop = {});

}  // namespace nilvo::signal_server::testing
