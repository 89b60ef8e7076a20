#pragma once
// The commands that need no network: `code` and `interfaces`.

#include "agent/lan/lan_addresses.hpp"

#include <string>
#include <vector>

namespace nilvo::cli {

// One line per room code (with its line feed).
std::string code_command_output(bool words);

// The `interfaces` table: header and one line per entry, in the order given.
std::string interfaces_table(const std::vector<agent::LocalInterface>& entries);

}  // namespace nilvo::cli
