#pragma once
// The transfer engine's diagnostic lines ("[multiconnect] ...", "[recv] ...", the ladder's
// "[auto] ..." lines): events whose category is the line's bracketed tag.
#include <string_view>

#include "runtime/events.hpp"

namespace nilvo::agent {

// The category of a line: the text inside its leading "[...]" tag, else "agent".
std::string_view line_category(std::string_view line);

// Emits the line (a trailing newline, when present, is dropped) in its tag's category.
void say(std::string_view line, runtime::EventLevel level = runtime::EventLevel::notice);

}  // namespace nilvo::agent
