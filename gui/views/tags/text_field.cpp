/*
 * Draws the toolkit's field, then traces it at once, since the trace call refers to the item drawn
 * last.
 */
#include "gui/views/tags/text_field.hpp"

#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"

namespace nilvo::gui::views {

bool text_field(const char* id, const std::string& hint, std::string& value) {
  const bool entered = toolkit::text_field(id, value, ImGuiInputTextFlags_EnterReturnsTrue, hint.c_str());
  toolkit::trace_last_item("input", id);
  return entered;
}

}  // namespace nilvo::gui::views
