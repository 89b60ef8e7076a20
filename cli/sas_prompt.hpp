#pragma once
// The SAS confirmation handler that `nilvo` installs in the engine's gate: the security-code
// box on standard error and a y/N answer from standard input, with the tag identity pins of a
// tag rendezvous (a known, verified key passes silently; a changed or vanished key aborts with
// an alarm and no prompt — also under --yes).
//
// --yes confirms without asking only where verification is not required (profile simple or
// standard, no --require-verify, the peer not asking for it); everywhere else the box and the
// question still come.

#include "agent/base/sas_gate.hpp"
#include "cli/file_selection.hpp"
#include "tag/sas_steps.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace nilvo::cli {

// Access to the tag pins file; without it no pin is known and nothing is recorded. The lookup
// is tag::read_stored_pin's (an unreadable file is no "no pin").
struct PinAccess {
  std::function<tag::StoredPin(const std::string& tag)> lookup;
  std::function<void(const std::string& tag, const std::string& key, bool verified)> record;
};
void set_pin_access(PinAccess access);

enum class PinStatus { VerifiedByPin, FirstContact, KeyChanged, KeyMissing, NoPinInfo };

// What one call does before (or instead of) reading an answer.
struct SasPlan {
  PinStatus status = PinStatus::NoPinInfo;
  std::string text;                // written to standard error first
  bool ask = false;                // then read the answer
  bool result = false;             // the answer when not asking
  std::optional<std::string> tag;  // tag context
  std::optional<std::string> alarm_summary;  // for the pending-alarm slot
  std::optional<bool> record_verified;       // pin to record now (without asking)
};

// The tag pin steps are tag/sas_steps.hpp's: the pin check, the automatic yes; a pins file that
// cannot be read gives the plain box (no pin information), never the first-contact note.
SasPlan plan_sas(const agent::SasPrompt& prompt, bool assume_yes, agent::SecurityProfile profile,
                 bool enforce, const std::optional<std::string>& context_tag, const tag::StoredPin& pin);

// "y" or "yes" after trimming, ASCII case folded.
bool sas_answer_confirms(std::string_view answer);

// Shows the code and asks. With `input` (the descriptor `read` reads), the question waits for
// it to be readable before the blocking read, so a link that closes meanwhile ends the question
// at once (a read on the blocking pool cannot be called off).
boost::asio::awaitable<bool> confirm_sas_interactive(agent::SasPrompt prompt, bool assume_yes,
                                                     LineReader read, int input = -1);

// Installs the handler (reading standard input) in the gate.
void install_sas_handler(bool assume_yes);

}  // namespace nilvo::cli
