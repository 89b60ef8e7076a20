#pragma once
// SignalEvent: one inbound item of a signalling connection, handed to the connection's owner.

#include "core/crypto.hpp"
#include "signal/offer.hpp"
#include "signal/tag_event.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace nilvo::signal {

namespace event {

struct PeerJoined {
  bool operator==(const PeerJoined&) const = default;
};
// From "offer" and "answer" alike.
struct Offer {
  signal::Offer offer;
  bool operator==(const Offer&) const = default;
};
using Candidate = signal::Candidate;  // .candidate
using Fingerprint = signal::Fingerprint;  // .fingerprint
struct Phase {
  std::string phase;
  std::uint32_t epoch = 0;
  bool operator==(const Phase&) const = default;
};
struct SasCommit {
  std::array<std::uint8_t, 32> commit{};
  std::optional<Phase> phase;  // present only when the phase text is not empty
  std::optional<RouteOffer> offer;  // what the peer takes; absent from an older build
  bool operator==(const SasCommit&) const = default;
};
// From "relayData" and from every binary frame.
using RelayData = signal::RelayData;  // .data
struct Bye {
  bool operator==(const Bye&) const = default;
};
// The error's message only (empty when the payload is missing or unreadable).
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
using Assign = signal::Assign;  // .room
struct TagEvent {
  signal::TagEvent event;
  bool operator==(const TagEvent&) const = default;
};

}  // namespace event

// What a connection set-up makes of the peer's SAS commitment, with the route offer beside it,
// before it goes on: take it; wait for the next one (the peer walks its routes and is on its way
// to one this side takes); or end with `text`. With Take: whether the QUIC set-up may use ICE
// and the WebSocket relay with this peer, and gather through its own TURN servers.
struct CommitVerdict {
  enum class Kind : std::uint8_t { Take, Wait, Refuse };
  Kind kind = Kind::Take;
  std::string text;  // Refuse only
  bool ice = true;
  bool relay = true;
  bool turn = true;
};
// Empty: every commitment is taken.
using CommitJudge = std::function<CommitVerdict(const event::SasCommit&)>;

using SignalEvent = std::variant<event::PeerJoined, event::Offer, event::Candidate, event::Fingerprint,
                                 event::SasCommit, event::RelayData, event::Bye, event::Error,
                                 event::Assign, event::TagEvent>;

}  // namespace nilvo::signal
