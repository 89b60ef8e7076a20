#pragma once
// The SAS gate: decides whether the user must compare the short authentication string of a
// new link, remembers what was confirmed, and asks the front end's confirmation handler. It
// fails closed: a question that must be asked without an installed handler is answered no.
//
// Process-wide state (each value behind its own lock, held only to copy in or out, never
// across a wait): the security profile, the enforce-verification flag, the set of confirmed
// (room code, role label, peer fingerprint, own fingerprint) keys and the handler slot.
//
// A confirmation counts for the session it was given in: its later links (a reconnect, a
// subflow, a new SAS) pass without a second question, but a new join of the room is a new
// session with an identity of its own (each receive and each hosting road makes one), so it is
// asked again, whatever was confirmed before in this process.
//
// The gate never authenticates a peer by itself: every route pins the peer's certificate to
// the fingerprint exchanged over signalling and checks the peer's SAS commitment before a
// SessionLink exists. The profile only decides whether the human comparison is asked for.

#include "agent/base/session_link.hpp"
#include "core/failure.hpp"
#include "core/security_profile.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::agent {

struct SasPrompt {
  std::string sas;
  std::string peer_fingerprint;
  // This side's own certificate fingerprint: with the code, the role and the peer's, it names
  // the session whose confirmation the gate remembers (empty: a caller that has none).
  std::string own_fingerprint;
  std::string code;
  std::optional<std::string> peer_identity;
  std::uint8_t role = 0;  // 0 sending, 1 receiving
  bool relayed = false;
  bool peer_requires_verify = false;
  std::uint8_t transport = 1;
};

// The prompt for a link of the session with room code `code`.
SasPrompt sas_prompt_for(const SessionLink& link, std::string code);
// "sending" (role 0) or "receiving".
std::string_view sas_role_label(std::uint8_t role);

// Called from any thread, possibly concurrently; returns (without waiting) an operation that
// yields true when the user confirmed that both sides show the same code. The gate keeps its
// copy of the handler alive until the operation ends.
using SasConfirmHandler = std::function<boost::asio::awaitable<bool>(SasPrompt)>;

// Replaces the installed handler (an empty function removes it).
void set_sas_confirm_handler(SasConfirmHandler handler);
bool sas_confirm_handler_installed();

using core::SecurityProfile;
void set_sas_confirm_mode(SecurityProfile profile);
// "simple", "standard", "paranoid" (exact); another word leaves the profile unchanged (false).
bool set_sas_confirm_mode_word(std::string_view word);
SecurityProfile sas_confirm_mode();  // Simple until set
void set_enforce_verification(bool on);
bool enforce_verification();

// Enforce flag set or profile "paranoid": this side tells the peer it requires verification.
bool this_side_requires_verify();

// Whether the local policy demands that the user compare the code: the enforce flag, else the
// profile (simple never, standard only when the peer requires verification, paranoid always).
bool sas_policy_demands(SecurityProfile profile, bool enforce, bool peer_requires_verify);
// The same for the process-wide profile and enforce flag.
bool sas_policy_demands(bool peer_requires_verify);

// True when the transfer may proceed.
boost::asio::awaitable<bool> await_sas_confirmation(SasPrompt prompt);

// await_sas_confirmation for a link: link_closed as soon as the link closes first (the peer
// refused or went away), which cancels the question, so no one is left answering for a dead link.
enum class SasAnswer { confirmed, refused, link_closed };
boost::asio::awaitable<SasAnswer> await_sas_answer_while_linked(const SessionLink& link, SasPrompt prompt);

// receiving false: "send", true: "receive"; the fail-closed text when no handler is installed.
std::string sas_refusal_error(bool receiving);

inline constexpr std::string_view kSasNotConfirmedReason = "SAS not confirmed";

// Whether the peer closed the link because it refused the security code; and whether a failed
// connect ended that way (the peer's side of the handshake finished first, and its user said
// no before this side's dial came back).
bool peer_refused_code(const SessionLink& link);
bool is_peer_refused_code_error(std::string_view error);
// What a side reads when its peer refused the code: receiving true, "the sender refused the
// security code (the codes differed, or they said no) — nothing was received"; false, the same
// of the receiver, "— nothing was sent".
std::string peer_refused_code_error(bool receiving);

// What a side reads when its link closed while its user was still comparing the codes, and the
// peer did not say that it refused them (it went away, or its program stopped): receiving true,
// "connection lost: the sender went away before the codes were compared — nothing was received";
// false, the same of the receiver, "— nothing was sent".
std::string peer_left_during_sas_error(bool receiving);

// The drivers' step after connect_session: the gate. On this side's refusal the link is closed
// with code 0 and reason "SAS not confirmed" and the failure is sas_refusal_error for the link's
// role; when it was the peer that refused (its close ended the question before this side's user
// answered), peer_refused_code_error. Both are of class SasRejected. A link that closed for any
// other reason while the question was open ends the gate with peer_left_during_sas_error, of
// class ConnectionLost: a lost link, not a refusal.
boost::asio::awaitable<std::expected<void, core::Failure>> sas_gate(const SessionLink& link, std::string code);
// The same, with the texts of the side given (`receiving`) rather than read from the link's role.
boost::asio::awaitable<std::expected<void, core::Failure>> sas_gate(const SessionLink& link, std::string code,
                                                                    bool receiving);

// Test support: forgets every confirmed key and restores the defaults (no handler, "simple",
// enforce off).
void reset_sas_gate_for_tests();

}  // namespace nilvo::agent
