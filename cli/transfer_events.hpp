#pragma once
// The human lines (standard error) and the JSON "connected" line of the connection events of
// a transfer.

#include "agent/runner/connect_ladder.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nilvo::cli {

// The lines one event prints on standard error (each with its line feed).
std::vector<std::string> transfer_event_lines(const agent::ConnectionEvent& event);
// The JSON "connected" object.
nlohmann::json connected_json(const agent::Connected& c);

// Prints the lines; a `Connected` event also goes to emit_json_line first.
void print_transfer_event(const agent::ConnectionEvent& event);

// Writes one text to standard error in one write (print_stderr of cli/console.hpp).
void write_stderr(std::string_view text);

}  // namespace nilvo::cli
