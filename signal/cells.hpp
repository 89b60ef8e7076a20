#pragma once
// Process-wide state of the signalling client, all in one place.
//
// Every cell is one value behind its own std::shared_mutex, held only to copy a value in or
// out (or, for the token provider, to call the provider and take its not-yet-started
// operation), never across a wait; no operation holds two of these locks at once. Readers get
// copies. (C++ locks are never poisoned, so the "poisoned lock" cases of the protocol cannot
// occur here.)
//
//   cell                   content                          written by                emptied by
//   last_plan              (plan, maxBytes)                 reader: Limits with a     sign-out
//                                                           non-empty plan            (clear_plan_cell)
//   last_limits            the last Limits, whole           reader, every Limits      reset_session_cells
//   upgrade_required_info  the last SignalError whose code  reader                    reset_session_cells
//                          is exactly "upgradeRequired"
//   bearer token           the account's access token       signal_cell_set (dial,    signal_cell_set(none)
//                                                           sign-in)
//   token provider         a callable yielding a token      signal_set_token_provider never
//   extra TLS roots        PEM trust anchors added to the   signal_set_extra_roots    signal_set_extra_roots("")
//                          system store for wss:// hubs
//
// signal_connect() calls reset_session_cells() before every dial; the web daemon's sign-out
// calls signal_cell_set(nullopt), clear_plan_cell() and reset_session_cells(), in that order.

#include "signal/notices.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nilvo::signal {

struct PlanCell {
  std::string plan;
  std::uint64_t max_bytes = 0;
  bool operator==(const PlanCell&) const = default;
};

// --- hub notices -----------------------------------------------------------------------------
// Replaces the plan cell with (plan, max_bytes).
void session_cell_set(std::string plan, std::uint64_t max_bytes);
// A copy of the plan cell; nullopt when empty.
std::optional<PlanCell> session_cell_get();
// Empties the plan cell (sign-out only; no connection ever empties it).
void clear_plan_cell();

// Replaces the last-Limits cell with a copy of `limits`.
void store_last_limits(const Limits& limits);
std::optional<Limits> last_limits();
// A copy of disabledCaps of the last Limits; empty when none is held.
std::vector<std::string> disabled_caps();
// `names` less every entry equal (byte for byte) to a disabled capability.
std::vector<std::string> filter_disabled_caps(std::vector<std::string> names);

// The upgrade refusal: the hub's last refusal of this client's version (an error whose code is
// exactly "upgradeRequired"), kept past the refused connection so that a front end can tell the
// user to update. The reader's answer is a copy; nullopt when no refusal is held.
void store_last_upgrade_required(const SignalError& error);
std::optional<SignalError> upgrade_required_info();

// Empties last_limits, then upgrade_required_info (one lock after the other). The plan cell
// and the bearer token are left alone.
void reset_session_cells();

// --- bearer token ----------------------------------------------------------------------------
// Replaces the bearer-token cell (nullopt empties it).
void signal_cell_set(std::optional<std::string> token);
// True when the cell holds a token (an empty token counts).
bool signal_cell_has_token();
// "Bearer " + token when the cell holds one that forms a valid header value.
std::optional<std::string> signal_token_get();
// "Bearer " + token when no byte is below 32 (tab excepted) and none is 127.
std::optional<std::string> bearer_header_value(std::string_view token);

// A provider yields the signed-in account's current token, or none on any failure. Calling
// it only creates the operation; the dial awaits it after releasing the lock.
using TokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// Installs (or, with an empty function, removes) the process-wide provider.
void signal_set_token_provider(TokenProvider provider);
bool signal_has_token_provider();
// The provider's operation, created under the read lock; nullopt when none is installed.
std::optional<boost::asio::awaitable<std::optional<std::string>>> signal_token_provider_call();

// --- TLS trust for wss:// hubs ---------------------------------------------------------------
// PEM certificates trusted in addition to the system store (tests, private deployments).
void signal_set_extra_roots(std::string pem);
std::string signal_extra_roots();

}  // namespace nilvo::signal
