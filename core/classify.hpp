// Failure classes: a small number derived from an error text, so that callers can tell
// transient failures (worth a retry or reconnect) and a few special ones from the rest
// without parsing texts themselves.
#pragma once

#include <cstdint>
#include <string_view>

namespace nilvo::core {

enum class FailureClass : std::uint8_t {
  HashMismatch = 0,
  BadManifest = 1,
  VersionMismatch = 2,
  BadCatalog = 3,
  BadSelection = 4,
  OutOfRange = 5,
  InvalidName = 6,
  InvalidFrame = 7,
  Empty = 8,
  NameCollisions = 9,
  FingerprintChanged = 10,
  Io = 11,
  CodeInUse = 12,
  PlanLimit = 13,
  AuthRequired = 14,
  SasRejected = 15,
  ConnectionLost = 16,
  Timeout = 17,
  Quic = 18,
  PeerError = 19,
  PeerGone = 20,
  IncompleteTransfer = 21,
  ControlStream = 22,
  Signal = 23,
  Eof = 24,
  RateLimited = 25,
  Unknown = 26,
};

// Classifies an error text (any bytes) by ordered, case-folded substring tables. Never fails.
FailureClass classify_failure(std::string_view text);

// Classes 16 (ConnectionLost) to 25 (RateLimited) are transient.
constexpr bool is_transient(FailureClass c) {
  const auto n = static_cast<std::uint8_t>(c);
  return n >= 16 && n <= 25;
}

// The class's name, e.g. "ConnectionLost".
std::string_view failure_class_name(FailureClass c);

}  // namespace nilvo::core
