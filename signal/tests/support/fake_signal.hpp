#pragma once
// A SignalClient without a hub, for the tests of every module that signals: the test feeds
// the events the client yields and reads every message it sends.

#include "signal/client.hpp"
#include "runtime/channel.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nilvo::signal::testing {

struct FakeSignal {
  explicit FakeSignal(std::string code = "ROOM", Role role = Role::Sender);
  // A fresh client and channels (the previous client, if still held, is dropped).
  void renew();

  std::string code;
  Role role;
  std::optional<SignalClient> client;
  runtime::Sender<SignalEvent> events;  // what the client yields; closing it ends the connection
  runtime::Receiver<WsMessage> sent;    // every message the client sends
};

inline FakeSignal make_fake_signal(std::string code = "ROOM", Role role = Role::Sender) {
  return FakeSignal(std::move(code), role);
}

// The "type" of every message queued on `sent` so far (drained; "?" for one without a type).
std::vector<std::string> drain_types(runtime::Receiver<WsMessage>& sent);

}  // namespace nilvo::signal::testing
