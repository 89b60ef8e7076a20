#pragma once
// Where a transfer's room code comes from, and which codes are refused before anything
// touches the network: tag rendezvous tokens ("t#…") and codes shorter than 26 bytes (the
// room-code rule's Minimum strictness, core/code.hpp).

#include "cli/args.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::cli {

// The refusal text, or nullopt when the code is acceptable.
std::optional<std::string> room_code_error_text(std::string_view code);

// NILVO_CODE when set, valid UTF-8 and not empty (not trimmed).
std::optional<std::string> room_code_from_env();

// Reads one line for the prompt; nullopt when the read fails.
using PromptReader = std::function<std::optional<std::string>()>;

// Receiving side: --code, else NILVO_CODE, else the "Room code: " prompt; then checked.
std::expected<std::string, std::string> resolve_room_code(const PathArgs& args,
                                                          const PromptReader& read);

struct SendingCode {
  std::string code;
  bool generated = false;  // made here: the command shows it
};
// Sending side: --code, else NILVO_CODE (both checked), else a fresh word code.
std::expected<SendingCode, std::string> check_room_code(const PathArgs& args);

// The refusal of the code given with --code, else in NILVO_CODE, as the two above check it;
// nothing when it passes or when neither gives one (the sender then makes one, the receiver
// asks for it). Reads nothing from the terminal.
std::optional<std::string> given_code_refusal(const PathArgs& args);

}  // namespace nilvo::cli
