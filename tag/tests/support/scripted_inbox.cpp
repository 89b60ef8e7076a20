/*
 * Each attempt uses up the front step of the script: a text becomes its error, a Connection
 * becomes an inbox whose events are already queued when the caller gets it.
 */
#include "tag/tests/support/scripted_inbox.hpp"

#include "runtime/channel.hpp"

namespace nilvo::tag::testing {

namespace asio = boost::asio;

InboxConnector ScriptedInbox::connector() {
  return [this](std::string, std::chrono::milliseconds) -> asio::awaitable<std::expected<signal::TagInbox, std::string>> {
    attempts.push_back(runtime::now());
    if (script.empty()) {
      if (when_done) when_done();
      co_return std::unexpected(std::string("script over"));
    }
    // Moved out before the pop, which destroys the front element; `conn` below refers into this
    // local.
    auto step = std::move(script.front());
    script.pop_front();
    if (auto* error = std::get_if<std::string>(&step)) co_return std::unexpected(*error);
    auto& conn = std::get<Connection>(step);
    signal::TagInbox inbox;
    inbox.limits.server_caps = conn.caps;
    auto [out_tx, out_rx] = runtime::unbounded_channel<signal::WsMessage>();
    auto [tx, rx] = runtime::unbounded_channel<signal::TagEvent>();
    for (auto& e : conn.events) (void)tx.try_send(std::move(e));
    inbox.outbound = std::move(out_tx);
    // out_rx goes the same way, so nothing reads what is sent to outbound.
    inbox.events = std::move(rx);  // tx is dropped on return: the connection ends once the events are read
    co_return std::move(inbox);
  };
}

signal::TagEvent message_event(std::string id, bool replay) {
  signal::TagEvent e;
  e.kind = "message";
  e.id = std::move(id);
  e.from = "alice";
  // Built from e.id because `id` has been moved from by now.
  e.body = "hi " + e.id;
  e.ts = 1700000000;
  e.replay = replay;
  return e;
}

}  // namespace nilvo::tag::testing
