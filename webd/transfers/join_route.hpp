#pragma once
// POST /api/join: the page receives a transfer into a folder it picked.
//
//   JoinReq (webd/transfers/transfer_requests.hpp); the connection settings are
//   agent::join_conn_config of its words
//   200 {"transferId": <32 hex digits>}; everything later comes as events (webd/transfers/join_session.hpp)
//   400 "code and destination folder are required" | the room-code rule's text
//   403 "missing or invalid CSRF token"
//   403 "refusing to save into a folder not chosen via the file picker: " + the folder
//
// Code and folder are used trimmed. The transfer's command channel (64) and stop channel (8)
// enter the session table before its task starts.

#include "webd/shell/routes.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

// The room-code rule for every code the daemon hosts or joins, whatever the hub: its Strict
// form (core::check_room_code: 26 to 120 bytes of letters, digits, "-" and "_"). None when
// accepted, else the refusal's text.
std::optional<std::string> room_code_refusal(std::string_view code);
// A trimmed code as typed, in the form of the codes made here (core::normalize_room_code: word
// codes with blanks or capitals, pairing codes in small letters), held to the rule above; the
// refusal's text, naming a word that is not one of the word list, else the code to use.
std::expected<std::string, std::string> typed_room_code(std::string_view code);

// `given` trimmed of white space when that leaves something, else `fallback` as it is (a
// request's signalling URL or folder against the daemon's own).
std::string trimmed_or_default(std::string_view fallback, std::string_view given);

void add_join_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
