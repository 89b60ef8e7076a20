#pragma once
// The signalling pump and the relay channel.
//
// While connection set-up runs, one task owns the room's SignalClient and routes what arrives:
// the first offer/answer into a one-shot slot, every SAS commitment into the commitment queue
// (the set-up may pass over one from a peer on its way to another route), ICE candidates into
// the candidate queue, relayed datagrams into the relay queue; at a peer joining the room it says
// what `PeerJoinAnswer` holds (the hub pairs a member that just left, then the one that replaces
// it: what was sent before went to the first, and the set-up says it again at once). A hub error
// of the rate-limit class marks the connection throttled (with one notice on stderr in the ICE
// variant); any other hub error, the end of the connection, a bye after relay data, or the stop
// signal ends it.
//
// `RelayChannel` is the DatagramPath over the hub: each datagram is one binary WebSocket
// message, relayed unchanged to the other member of the room. It holds the pump's stop sender,
// so the pump (and the signalling connection) live exactly as long as the channel.

#include "core/crypto.hpp"
#include "nat/socket.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "signal/client.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::nat {

using SasCommitBytes = std::array<std::uint8_t, 32>;
using ThrottledFlag = std::shared_ptr<std::atomic<bool>>;

// What the set-up says again to a peer that joins the room while it waits (the pump calls it as
// it routes each "peerJoined", on its own thread). Empty: nothing.
class PeerJoinAnswer {
 public:
  void set(std::function<void()> say);
  void joined();

 private:
  std::mutex mu_;
  std::function<void()> say_;
};

// The notice written once (ICE variant) when the hub reports its relay rate limit.
extern const std::string_view kThrottleNotice;

// Everything the pump needs; moved into signal_pump.
struct PumpParts {
  signal::SignalClient client;
  runtime::OneshotReceiver<std::monostate> stop;                       // fired or dropped: end
  std::optional<runtime::OneshotSender<signal::Offer>> offer_slot;     // first offer/answer
  std::optional<runtime::Sender<signal::event::SasCommit>> commits;   // every sasCommit
  runtime::Sender<core::Bytes> relay_in;                               // relayed datagrams
  ThrottledFlag throttled;
  // Present in the ICE variant only (candidate texts); absent: relay-only variant.
  std::optional<runtime::Sender<std::string>> candidates;
  std::shared_ptr<PeerJoinAnswer> peer_joined;
};

// The pump task: runs until stopped, until the connection ends, on a bye after relay data, or
// on a hub error outside the rate-limit class. Spawn it with runtime::spawn.
boost::asio::awaitable<void> signal_pump(PumpParts parts);

// The handles the set-up keeps for one pump, and the pump itself, ready to spawn.
struct PumpHandles {
  signal::SignalSender sender;
  runtime::OneshotSender<std::monostate> stop;
  runtime::OneshotReceiver<signal::Offer> offer;
  runtime::Receiver<signal::event::SasCommit> commit;
  runtime::Receiver<core::Bytes> relay_in;
  ThrottledFlag throttled;
  std::optional<runtime::Receiver<std::string>> candidates;  // ICE variant only
  // The signalling connection's executor (SignalClient::executor()), where the pump runs.
  boost::asio::any_io_executor executor;
  std::shared_ptr<PeerJoinAnswer> peer_joined;  // what the set-up says to a peer that joins
};
// Creates the queues, slots and flag and spawns the pump on the connection's executor (on `ex`
// when the client has none), moving `client` into it.
PumpHandles start_signal_pump(const boost::asio::any_io_executor& ex, signal::SignalClient client,
                              bool ice_variant);

class RelayChannel final : public DatagramPath {
 public:
  // `stop` may be empty (the pump then ends on its own terms only).
  // `executor`: the signalling connection's (may be empty), offered as preferred_executor.
  RelayChannel(signal::SignalSender sender, runtime::Receiver<core::Bytes> inbound,
               std::optional<runtime::OneshotSender<std::monostate>> stop,
               boost::asio::any_io_executor executor = {});

  // The next relayed datagram, cut to the buffer; broken pipe "relay closed" once the pump
  // has ended and the queue is drained. One reader at a time.
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  // Queues one binary message; never waits. Kind Other, "signal: connection closed" once the
  // connection's writer has ended.
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) override;
  bool sends_at_once() const override { return true; }
  IoResult<std::size_t> send_now(std::span<const std::uint8_t> datagram) override;
  // The relayed-datagram queue; recv then answers "relay closed" at once.
  std::optional<runtime::Receiver<core::Bytes>> take_inbound_queue() override;
  asio::any_io_executor preferred_executor() const override { return executor_; }
  // Each datagram is one WebSocket message: up to the hub's and the client's message limit.
  std::optional<std::size_t> framed_payload() const override { return signal::kMaxIncomingMessage; }

 private:
  signal::SignalSender sender_;
  runtime::Mutex mutex_;
  runtime::Receiver<core::Bytes> inbound_;
  bool inbound_taken_ = false;
  std::optional<runtime::OneshotSender<std::monostate>> stop_;
  asio::any_io_executor executor_;
};

}  // namespace nilvo::nat
