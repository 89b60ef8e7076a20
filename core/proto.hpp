// The peer error message: why the receiving side refuses to go on, sent as the JSON body of a
// control frame, and the cleaning of peer-supplied text before it is shown or logged.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nilvo::core {

struct ProtoError {
  std::string code;     // short, lower case with underscores ("bad_frame", "paused", ...)
  std::string message;  // human-readable reason
};

// {"code":"...","message":"..."}: compact, members in this order, standard escaping.
std::string write_proto_error(const ProtoError& e);

// Strict reading: an object with string members `code` and `message` in any order (other
// members skipped, a repeated one refused) or an array of exactly the two strings; nothing but
// white space around it. The error is the JSON reader's text.
std::expected<ProtoError, std::string> proto_error_from_json(std::string_view body);

// "peer error: <code> <message>" with the code cleaned at 64 and the message at 256
// characters, or "peer error" when the body does not parse. Never fails.
std::string read_peer_error(std::string_view body);

// Drops control characters (U+0000-U+001F, U+007F-U+009F), zero-width characters
// (U+200B-U+200F, U+FEFF) and bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069), and keeps at most `max_chars` of the remaining characters
// (Unicode scalar values). A byte sequence that is not UTF-8 becomes U+FFFD.
std::string sanitize_peer_text(std::string_view text, std::size_t max_chars);

}  // namespace nilvo::core
