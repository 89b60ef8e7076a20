#pragma once
// SignalEvent: one inbound item of a signalling connection, handed to the connection's owner.

#include "core/crypto.hpp"
#include "signal/offer.hpp"
#include "signal/tag_event.hpp"

#include <array>
#include <cstdint>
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

using SignalEvent = std::variant<event::PeerJoined, event::Offer, event::Candidate, event::Fingerprint,
                                 event::SasCommit, event::RelayData, event::Bye, event::Error,
                                 event::Assign, event::TagEvent>;

}  // namespace nilvo::signal
