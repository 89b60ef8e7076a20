#pragma once
// How a receiver's session with this sender ended, told the same way by every front end: what
// it took (delivered), that it refused the security code, that it left before taking what it
// asked for, that it vanished (nothing more heard of it), or that the session broke off.

#include "agent/send/sender_session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::agent {

// What the receiver of a session has taken so far.
struct Delivered {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  double bytes_per_sec = 0;  // the bytes sent for them over the time spent sending
  bool complete = false;     // every file of the list
  std::uint64_t asked = 0;   // files it asked for that were sent to it
  bool operator==(const Delivered&) const = default;

  // It took everything it asked for (at least one file), or the whole list.
  bool took_all() const { return complete || (files > 0 && files >= asked); }
};
Delivered delivered_of(const SendTally& tally);

enum class SendOutcome : std::uint8_t {
  delivered,     // it took every file it asked for
  sas_rejected,  // it refused the security code
  code_refused,  // this side refused the security code (its user said the codes differ)
  left,          // it ended the session (or its program stopped) before taking what it asked for
  vanished,      // the link was lost without a word from it (its program killed, its network gone)
  failed,        // the session broke off otherwise (the error says how)
};
// "delivered", "sasRejected", "codeRefused", "left", "vanished", "failed".
std::string_view send_outcome_name(SendOutcome o);

// How a session ended, from the sender's result, what it delivered and the reason the receiver
// gave when it closed the link (none: it gave none).
SendOutcome send_outcome(const std::expected<void, std::string>& sent, const Delivered& delivered,
                         const std::optional<std::string>& peer_reason);

// The error of a send whose receiver left before taking what it asked for: "the receiver left
// without taking a file", or "the receiver left after taking 2 of 5 file(s)".
std::string receiver_left_error(const Delivered& delivered);

}  // namespace nilvo::agent
