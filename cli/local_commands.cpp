#include "cli/local_commands.hpp"

#include "cli/room_code.hpp"
#include "core/code.hpp"

#include <fmt/format.h>

namespace nilvo::cli {

std::string code_command_output(bool words) {
  return (words ? core::gen_word_code() : core::gen_pairing_code()) + "\n";
}

std::string interfaces_table(const std::vector<agent::LocalInterface>& entries) {
  std::string out = fmt::format("{:<26} {:<39} {:>6}\n", "INTERFACE", "ADDRESS", "INDEX");
  for (const auto& e : entries) {
    const std::string index = e.index ? std::to_string(*e.index) : "-";
    std::string note;
    if (e.is_virtual) {
      note = "  (virtual — not for bonding)";
    } else if (!e.usable) {
      note = "  (loopback/link-local)";
    }
    out += fmt::format("{:<26} {:<39} {:>6}{}\n", e.name, e.addr.to_string(), index, note);
  }
  return out;
}

}  // namespace nilvo::cli
