#pragma once
// A one-line text field over a std::string that grows as the user types (no length cap of its
// own), with a hint and the trace entry the tests click at.

#include <imgui.h>

#include <string>

namespace nilvo::gui::views {

// True when Enter was pressed in the field.
bool text_field(const char* id, const std::string& hint, std::string& value);

}  // namespace nilvo::gui::views
