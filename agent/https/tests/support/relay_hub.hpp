#pragma once
// Test support: a real hub on a loopback port with its TCP rendezvous relay beside it, and the
// signalling client whose events the test feeds by hand (signal/tests/support/fake_signal.hpp).

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"
#include "signal/client.hpp"
#include "signal/tests/support/fake_signal.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace nilvo::agent::testing {

class RelayHub {
 public:
  RelayHub();
  ~RelayHub();
  std::string url() const;            // ws://127.0.0.1:<port>/ws
  std::string relay_address() const;  // 127.0.0.1:<relay port>

 private:
  runtime::Runtime rt_;
  signal_server::HubRouter router_;
  std::uint16_t port_ = 0;
  std::uint16_t relay_port_ = 0;
};

// The fake signalling client of the signalling module's tests.
using signal::testing::drain_types;
using signal::testing::FakeSignal;

}  // namespace nilvo::agent::testing
