/*
 * Builds a SignalClient wired to two in-memory channels that renew crosses over: the client sends
 * into one and takes events from the other, while the test holds the opposite ends. drain_types
 * then empties the message end.
 */
#include "signal/tests/support/fake_signal.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace nilvo::signal::testing {

FakeSignal::FakeSignal(std::string code_, Role role_) : code(std::move(code_)), role(role_) { renew(); }

void FakeSignal::renew() {
  client.reset();
  auto [out_tx, out_rx] = runtime::unbounded_channel<WsMessage>();
  auto [in_tx, in_rx] = runtime::unbounded_channel<SignalEvent>();
  client.emplace(code, role, std::move(out_tx), std::move(in_rx), std::make_shared<ConnectionSlots>(),
                 runtime::Task<void>{}, runtime::Task<void>{});
  events = std::move(in_tx);
  sent = std::move(out_rx);
}

std::vector<std::string> drain_types(runtime::Receiver<WsMessage>& sent) {
  std::vector<std::string> out;
  while (auto m = sent.try_recv()) {
    // Malformed JSON comes back as a discarded value instead of an exception, so it too becomes
    // "?".
    auto j = nlohmann::json::parse(m->data, nullptr, false);
    out.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : std::string("?"));
  }
  return out;
}

}  // namespace nilvo::signal::testing
