#include "gui/views/tags/text_field.hpp"

#include "gui/toolkit/context.hpp"

namespace nilvo::gui::views {

namespace {

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

}  // namespace

bool text_field(const char* id, const std::string& hint, std::string& value) {
  const bool entered =
      ImGui::InputTextWithHint(id, hint.c_str(), value.data(), value.capacity() + 1,
                               ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_EnterReturnsTrue, grow_string, &value);
  toolkit::trace_last_item("input", id);
  return entered;
}

}  // namespace nilvo::gui::views
