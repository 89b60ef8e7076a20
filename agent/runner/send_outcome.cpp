#include "agent/runner/send_outcome.hpp"

#include "agent/base/sas_gate.hpp"
#include "core/classify.hpp"
#include "transport/live_links.hpp"

namespace nilvo::agent {

Delivered delivered_of(const SendTally& tally) {
  Delivered d;
  d.files = tally.files.load();
  d.bytes = tally.bytes.load();
  const auto ms = tally.busy_ms.load();
  d.bytes_per_sec = ms > 0 ? static_cast<double>(tally.moved.load()) / (static_cast<double>(ms) / 1000.0) : 0.0;
  d.complete = tally.complete.load();
  d.asked = tally.asked.load();
  return d;
}

std::string_view send_outcome_name(SendOutcome o) {
  switch (o) {
    case SendOutcome::delivered: return "delivered";
    case SendOutcome::sas_rejected: return "sasRejected";
    case SendOutcome::code_refused: return "codeRefused";
    case SendOutcome::left: return "left";
    case SendOutcome::vanished: return "vanished";
    case SendOutcome::failed: return "failed";
  }
  return "failed";
}

SendOutcome send_outcome(const std::expected<void, std::string>& sent, const Delivered& delivered,
                         const std::optional<std::string>& peer_reason) {
  if (peer_reason && *peer_reason == kSasNotConfirmedReason) return SendOutcome::sas_rejected;
  if (delivered.took_all()) return SendOutcome::delivered;
  // It closed its side, or its program said it stopped: it chose to go.
  if (sent || (peer_reason && transport::is_stopped_reason(*peer_reason))) return SendOutcome::left;
  const std::string& error = sent.error();
  if (core::classify_failure(error) == core::FailureClass::SasRejected) return SendOutcome::code_refused;
  // The link was lost and the receiver said nothing: it is gone without a word. Its own errors
  // ("peer error: …") and a close with a reason are its words.
  if (!peer_reason && !error.starts_with("peer error") && core::is_transient(core::classify_failure(error)))
    return SendOutcome::vanished;
  return SendOutcome::failed;
}

std::string receiver_left_error(const Delivered& delivered) {
  if (delivered.files == 0) return "the receiver left without taking a file";
  return "the receiver left after taking " + std::to_string(delivered.files) + " of " +
         std::to_string(std::max(delivered.asked, delivered.files)) + " file(s)";
}

}  // namespace nilvo::agent
