#pragma once
// SignalClient: one room membership on the hub. signal_connect empties the session cells,
// dials the hub, starts the reader and writer tasks on the connection and queues the join;
// the owner takes events with signal_recv and sends through the client or through
// SignalSender handles. Dropping the client aborts both tasks (no bye, no close frame; queued
// messages are discarded) and the connection goes with them.

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "signal/dial.hpp"
#include "signal/event.hpp"
#include "signal/hub_socket.hpp"
#include "signal/message.hpp"
#include "signal/reader.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal {

inline constexpr std::string_view kConnectionClosed = "signal: connection closed";

// A cloneable send handle of one connection. It does not keep the connection open.
class SignalSender {
 public:
  SignalSender() = default;
  SignalSender(std::string code, Role role, runtime::Sender<WsMessage> outbound)
      : code_(std::move(code)), role_(role), outbound_(std::move(outbound)) {}

  const std::string& code() const { return code_; }
  Role role() const { return role_; }

  // Envelope{type, code, role, payload} as one text message; never waits.
  // "signal: connection closed" once the writer has ended.
  std::expected<void, std::string> send(MsgType type, std::optional<nlohmann::json> payload) const;
  // A ready message (relayed datagrams go as binary messages).
  std::expected<void, std::string> push(WsMessage message) const;

 private:
  std::string code_;
  Role role_ = Role::Sender;
  mutable runtime::Sender<WsMessage> outbound_;  // try_send is thread-safe
};

class SignalClient {
 public:
  SignalClient(std::string code, Role role, runtime::Sender<WsMessage> outbound,
               runtime::Receiver<SignalEvent> inbound, std::shared_ptr<ConnectionSlots> slots,
               runtime::Task<void> reader, runtime::Task<void> writer,
               boost::asio::any_io_executor executor = {}, WsCloser closer = {});
  SignalClient(SignalClient&&) noexcept = default;
  SignalClient& operator=(SignalClient&&) = delete;
  SignalClient(const SignalClient&) = delete;
  ~SignalClient();

  const std::string& code() const { return sender_.code(); }
  Role role() const { return sender_.role(); }

  // The next event: put-back events first, then the inbound queue; nullopt once the reader
  // has ended and every event has been taken. Abandoning the wait loses no event.
  boost::asio::awaitable<std::optional<SignalEvent>> recv();
  // The next event when one is ready now (put-back events first), else nullopt; never waits,
  // and says nothing of whether the reader has ended (recv tells).
  std::optional<SignalEvent> try_recv();
  // Completes once an event is ready (or the reader has ended): true, or false when `deadline`
  // came first. Takes nothing; cheaper than racing recv() against a timer.
  boost::asio::awaitable<bool> ready_until(std::chrono::steady_clock::time_point deadline);
  // Puts an event back (served before the inbound queue, in the order given back).
  void requeue_event(SignalEvent event);
  SignalSender make_sender() const { return sender_; }
  // The newest TurnConfig the hub sent on this connection.
  std::optional<TurnConfig> turn_config() const { return slots_->turn.get(); }
  // The newest Limits the hub sent on this connection.
  std::optional<Limits> limits() const { return slots_->limits.get(); }
  // This connection's slots, which stay readable after the client is gone (what the hub sent
  // on this connection, whatever other connections of the process receive).
  std::shared_ptr<const ConnectionSlots> connection_slots() const { return slots_; }

  std::expected<void, std::string> send(MsgType type, std::optional<nlohmann::json> payload) const {
    return sender_.send(type, std::move(payload));
  }
  std::expected<void, std::string> push(WsMessage message) const {
    return sender_.push(std::move(message));
  }
  const SignalSender& sender() const { return sender_; }
  // The executor the connection's reader and writer run on (the connection's strand); empty
  // for a client built without one. Work that feeds the connection or drains what it reads
  // (the relay's datagrams) costs no hop between threads when it runs there too.
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  SignalSender sender_;
  std::deque<SignalEvent> pending_;
  runtime::Receiver<SignalEvent> inbound_;
  std::shared_ptr<ConnectionSlots> slots_;
  runtime::Task<void> reader_;
  runtime::Task<void> writer_;
  boost::asio::any_io_executor executor_;
  WsCloser closer_;
};

struct ConnectOptions {
  std::chrono::milliseconds keep_alive = std::chrono::seconds(25);
  // Bound on the hub's opening handshake once TCP is connected (signal_dial).
  std::chrono::milliseconds handshake_limit = kHandshakeTimeout;
  // Where the connection's socket and its two tasks live; empty: the caller's executor. A
  // single-threaded context (an engine I/O thread) keeps a relayed route's datagrams on one
  // thread from the socket to the QUIC endpoint.
  boost::asio::any_io_executor io_executor{};
};

// Dials `url`, starts both tasks, queues the join. Errors: the dial's text unchanged,
// "signal: connection closed" when the join could not be queued.
boost::asio::awaitable<std::expected<SignalClient, std::string>> signal_connect(
    std::string url, std::string code, Role role, bool allow_fanout = false,
    ConnectOptions options = {});

inline boost::asio::awaitable<std::optional<SignalEvent>> signal_recv(SignalClient& client) {
  return client.recv();
}
inline void requeue_event(SignalClient& client, SignalEvent event) {
  client.requeue_event(std::move(event));
}
inline SignalSender make_sender(const SignalClient& client) { return client.make_sender(); }
inline std::optional<TurnConfig> turn_config(const SignalClient& client) {
  return client.turn_config();
}

}  // namespace nilvo::signal
