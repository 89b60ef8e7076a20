/*
 * Emits diagnostic lines, each filed under its leading bracketed tag.
 */
#include "agent/base/say.hpp"

namespace nilvo::agent {

std::string_view line_category(std::string_view line) {
  if (line.starts_with('[')) {
    const auto end = line.find(']');
    // For "[]" end is 1, so the category falls back to "agent" rather than being empty.
    if (end != std::string_view::npos && end > 1) return line.substr(1, end - 1);
  }
  return "agent";
}

void say(std::string_view line, runtime::EventLevel level) {
  if (!runtime::events_wanted(level)) return;
  runtime::emit_line(line_category(line), level, line);
}

}  // namespace nilvo::agent
