#include "gui/toolkit/text_field.hpp"

#include "core/text.hpp"
#include "gui/toolkit/astral.hpp"
#include "gui/toolkit/context.hpp"

#include <algorithm>
#include <utility>

namespace nilvo::gui::toolkit {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The range test alone is not enough: a character in the range that no astral character has been
// given is ordinary text.
bool is_stand_in(char32_t c) {
  return c >= kFirstStandIn && c <= kLastStandIn && astral_of(static_cast<ImWchar>(c)) != 0;
}

// The scalar at text[i] (advancing i); none for a byte that starts no UTF-8 character.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
  const std::size_t at = i;
  const char32_t c = core::utf8_next_scalar(text, i);
  // The decoder's U+FFFD can mean a bad byte or a real U+FFFD in the text. Only the real one was
  // read from the bytes EF BF BD, so a stray 0xFF is refused and a written U+FFFD passes.
  if (c == kReplacement && text.substr(at, i - at) != "\xEF\xBF\xBD") return std::nullopt;
  return c;
}

// What a field's callbacks need: the text it grows, the caller's filter, the flags.
struct FieldCall {
  std::string* text = nullptr;
  ImGuiInputTextCallback filter = nullptr;
  void* filter_data = nullptr;
  ImGuiInputTextFlags flags = 0;
};

int call_filter(const FieldCall& call, ImGuiInputTextCallbackData* data) {
  // The filter expects its own pointer in UserData, which holds the FieldCall here. It is put back
  // afterwards because field_callback casts it again on the next event.
  void* own = data->UserData;
  data->UserData = call.filter_data;
  const int refused = call.filter(data);
  data->UserData = own;
  return refused;
}

// The character typed above U+FFFF, as its stand-in at the cursor (over the selection), unless
// the field takes digits only or the caller's filter refuses it.
void insert_typed(const FieldCall& call, ImGuiInputTextCallbackData* data) {
  // Taken out before any check, so a character that is refused below is dropped and not offered
  // again to this or another field.
  const char32_t typed = std::exchange(tk().typed_beyond, 0);
  if (typed == 0) return;
  constexpr ImGuiInputTextFlags kDigits =
      ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_CharsHexadecimal | ImGuiInputTextFlags_CharsScientific;
  if ((call.flags & kDigits) != 0) return;
  const ImWchar stand_in = astral_stand_in(typed);
  if (stand_in == 0) return;
  if (call.filter != nullptr && (call.flags & ImGuiInputTextFlags_CallbackCharFilter) != 0) {
    // The filter is asked on a copy dressed as a CharFilter event, which leaves the running Always
    // event's fields alone. A non-zero return or an EventChar set to 0 refuses the character.
    ImGuiInputTextCallbackData probe = *data;
    probe.EventFlag = ImGuiInputTextFlags_CallbackCharFilter;
    probe.EventChar = stand_in;
    if (call_filter(call, &probe) != 0 || probe.EventChar == 0) return;
  }
  if (data->HasSelection()) {
    // A selection made backwards has its start after its end: start 7, end 3 deletes 4 bytes from
    // 3, and the insertion then goes in at 3.
    const int from = std::min(data->SelectionStart, data->SelectionEnd);
    const int to = std::max(data->SelectionStart, data->SelectionEnd);
    data->DeleteChars(from, to - from);
    data->CursorPos = from;
  }
  std::string bytes;
  core::append_utf8(bytes, stand_in);
  data->InsertChars(data->CursorPos, bytes.data(), bytes.data() + bytes.size());
}

int field_callback(ImGuiInputTextCallbackData* data) {
  auto* call = static_cast<FieldCall*>(data->UserData);
  switch (data->EventFlag) {
    case ImGuiInputTextFlags_CallbackResize:
      // Resizing may move the string's storage, so Buf has to be pointed at it again. BufTextLen
      // leaves out the terminator, which std::string keeps by itself.
      call->text->resize(static_cast<std::size_t>(data->BufTextLen));
      data->Buf = call->text->data();
      return 0;
    case ImGuiInputTextFlags_CallbackAlways:
      insert_typed(*call, data);
      return 0;
    default:
      // Only the remaining events reach the caller's filter; Resize and Always are used up by the
      // field above.
      return call->filter != nullptr ? call_filter(*call, data) : 0;
  }
}

// Draws ImGui's field through `draw` (buffer, its size, flags, callback, its data) over the field
// form of `text`, and writes back what the edited form stands for.
template <typename Draw>
bool edit(std::string& text, ImGuiInputTextFlags flags, ImGuiInputTextCallback filter, void* filter_data,
          const Draw& draw) {
  auto form = field_form(text);
  if (!form) {
    // The field works on a throwaway copy and its answer is dropped, so the caller's string keeps
    // its exact bytes.
    std::string shown = core::lossy_utf8(text);
    draw(shown.data(), shown.size() + 1, flags | ImGuiInputTextFlags_ReadOnly, nullptr, nullptr);
    if ((ImGui::IsItemHovered() || ImGui::IsItemActive()) && !tk().field_refusal.empty()) {
      ImGui::SetTooltip("%s", tk().field_refusal.c_str());
    }
    return false;
  }
  FieldCall call{&*form, filter, filter_data, flags};
  bool answer = false;
  {
    // Covers the draw call alone, since ImGui reads and writes the clipboard from inside it.
    const FieldTextScope scope;
    answer = draw(form->data(), form->size() + 1,
                  flags | ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways, field_callback, &call);
  }
  // ImGui wrote through the buffer: a shorter text ends at its terminator.
  form->resize(std::char_traits<char>::length(form->c_str()));
  // An unedited text is not assigned at all. The answer is ImGui's own, so with EnterReturnsTrue
  // the text can change in a frame that returns false.
  if (std::string back = from_field_form(*form); back != text) text = std::move(back);
  return answer;
}

}  // namespace

std::optional<std::string> field_form(std::string_view text) {
  // The stand-ins first: one given now may be a private-use character of the text itself.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_scalar(text, i);
    // ImGui edits a C string, which a zero character would cut short.
    if (!c || *c == 0) return std::nullopt;
    if (*c > 0xFFFF && astral_stand_in(*c) == 0) return std::nullopt;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = *next_scalar(text, i);
    if (c > 0xFFFF) {
      core::append_utf8(out, astral_stand_in(c));
    } else if (is_stand_in(c)) {
      // Written back, this character would turn into the one it now stands for.
      return std::nullopt;
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

std::string from_field_form(std::string_view edited) {
  std::string out;
  out.reserve(edited.size());
  for (std::size_t i = 0; i < edited.size();) {
    const std::size_t at = i;
    const char32_t c = core::utf8_next_scalar(edited, i);
    if (is_stand_in(c)) {
      core::append_utf8(out, astral_of(static_cast<ImWchar>(c)));
    } else {
      // The source bytes are copied, not the decoded character encoded again, so what the decoder
      // could not read is not rewritten here.
      out.append(edited.substr(at, i - at));
    }
  }
  return out;
}

bool feed_typed_text(ImGuiIO& io, ToolkitContext& tk, std::string text, std::string& held) {
  // Held text was typed earlier and goes first. For "a", an emoji and "b": "a" is queued, the
  // emoji goes to typed_beyond, "b" is held and the call returns true; the next call queues "b"
  // and returns false.
  std::string all = std::exchange(held, std::string()) + text;
  tk.typed_beyond = 0;
  for (std::size_t i = 0; i < all.size();) {
    const char32_t c = core::utf8_next_scalar(all, i);
    if (c > 0xFFFF) {
      tk.typed_beyond = c;
      held = all.substr(i);
      return !held.empty();
    }
    if (c != 0) io.AddInputCharacter(c);
  }
  return false;
}

const char* clipboard_to_field(const char* text) {
  if (text == nullptr || !in_field_text()) return text;
  // Keeps the returned pointer valid after the call, until the next conversion on the same thread.
  thread_local std::string form;
  form.clear();
  const std::string_view all(text);
  for (std::size_t i = 0; i < all.size();) {
    const std::size_t at = i;
    const char32_t c = core::utf8_next_scalar(all, i);
    if (c > 0xFFFF) {
      const ImWchar stand_in = astral_stand_in(c);
      core::append_utf8(form, stand_in != 0 ? char32_t{stand_in} : kReplacement);
    } else if (is_stand_in(c)) {
      core::append_utf8(form, kReplacement);
    } else {
      form.append(all.substr(at, i - at));
    }
  }
  return form.c_str();
}

std::string clipboard_from_field(const char* text) {
  if (text == nullptr) return {};
  return in_field_text() ? from_field_form(text) : std::string(text);
}

bool text_field(const char* id, std::string& text, ImGuiInputTextFlags flags, const char* hint,
                ImGuiInputTextCallback filter, void* filter_data) {
  return edit(text, flags, filter, filter_data,
              [&](char* buf, std::size_t size, ImGuiInputTextFlags f, ImGuiInputTextCallback cb, void* data) {
                return hint != nullptr ? ImGui::InputTextWithHint(id, hint, buf, size, f, cb, data)
                                       : ImGui::InputText(id, buf, size, f, cb, data);
              });
}

bool text_box(const char* id, std::string& text, ImVec2 size, ImGuiInputTextFlags flags, ImGuiInputTextCallback filter,
              void* filter_data) {
  return edit(text, flags, filter, filter_data,
              [&](char* buf, std::size_t buf_size, ImGuiInputTextFlags f, ImGuiInputTextCallback cb, void* data) {
                return ImGui::InputTextMultiline(id, buf, buf_size, size, f, cb, data);
              });
}

}  // namespace nilvo::gui::toolkit
