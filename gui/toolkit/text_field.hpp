#pragma once
// The text fields of every page. Debian's ImGui holds a field's characters in 16 bits and turns
// each character above U+FFFF into U+FFFD as the field opens, which it then writes back: an emoji
// in a name was lost by a rename that changed nothing. So a field edits its text in field form:
// each such character as its stand-in (astral.hpp), drawn with the character's own glyph, and
// given back as the character when the field writes the text back. Typed characters above U+FFFF
// reach the field being edited the same way (feed_typed_text), and the clipboard speaks the
// field form while a field is drawn (clipboard_to_field, clipboard_from_field). A text that a
// field cannot give back as it was (bytes that are not UTF-8, a private-use character that
// stands for another character, no stand-in left) is shown read-only with the refusal's word
// (ToolkitContext::field_refusal) and never written back.

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui::toolkit {

struct ToolkitContext;

// The text a field edits in place of `text`; none when a field cannot give it back unchanged.
std::optional<std::string> field_form(std::string_view text);
// The text a field's `edited` text (field form) stands for.
std::string from_field_form(std::string_view edited);

// Puts typed `text` (UTF-8) into ImGui's input queue (`io`) for a frame, after `held` (what an
// earlier frame kept back). ImGui takes characters up to U+FFFF only, and none of the private-use
// ones from a keyboard: the first character above U+FFFF goes to the field being edited through
// `tk.typed_beyond`, after the characters typed before it, and what follows it is kept in
// `held` for the next frame. True when something is kept.
bool feed_typed_text(ImGuiIO& io, ToolkitContext& tk, std::string text, std::string& held);

// For ImGui's clipboard reader: while a field is drawn, the clipboard's `text` in field form
// (what the field cannot hold as U+FFFD); otherwise `text` itself. The pointer lives until the
// next call.
const char* clipboard_to_field(const char* text);
// For ImGui's clipboard writer: while a field is drawn, the text its field form `text` stands
// for; otherwise `text` itself.
std::string clipboard_from_field(const char* text);

// One line over `text`, as ImGui::InputText (with `hint`, as InputTextWithHint): true when it
// says so (edited, or Enter with ImGuiInputTextFlags_EnterReturnsTrue). `filter` is called for
// the flags' callbacks (ImGuiInputTextFlags_CallbackCharFilter), with `filter_data`.
bool text_field(const char* id, std::string& text, ImGuiInputTextFlags flags = 0, const char* hint = nullptr,
                ImGuiInputTextCallback filter = nullptr, void* filter_data = nullptr);
// Several lines, as ImGui::InputTextMultiline.
bool text_box(const char* id, std::string& text, ImVec2 size, ImGuiInputTextFlags flags = 0,
              ImGuiInputTextCallback filter = nullptr, void* filter_data = nullptr);

}  // namespace nilvo::gui::toolkit
