#include "gui/views/transfer/code_field.hpp"

#include "core/code.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/transfer/session.hpp"
#include "gui/views/transfer/action_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

namespace nilvo::gui {

int code_box_rows(std::string_view code, float width) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < code.size();) {
    (void)core::utf8_next_scalar(code, i);
    ++chars;
  }
  if (chars == 0 || !(width > 0)) return 1;
  const double rows = std::ceil(static_cast<double>(chars) * kCodeCharWidth / width);
  return static_cast<int>(std::clamp(rows, 1.0, static_cast<double>(kCodeMaxRows)));
}

CodeFieldModel code_field_model(bool is_send, bool busy, std::string_view code, float width) {
  CodeFieldModel m;
  if (is_send && !busy) {
    m.box = CodeFieldModel::Box::Note;
  } else {
    m.box = busy ? CodeFieldModel::Box::ReadOnly : CodeFieldModel::Box::Editable;
    m.rows = code_box_rows(code, width);
  }
  m.copy = is_send && busy;
  m.paste = !is_send;
  m.paste_enabled = !is_send && !busy;
  m.style = is_send;
  m.style_enabled = is_send && !busy;
  return m;
}

std::string code_min_hint() {
  return fill_placeholder(tr("form.code_min"), "{n}", std::to_string(core::MIN_ROOM_CODE_LEN));
}

std::optional<std::string> pasted_code(const char* clipboard) {
  if (clipboard == nullptr) return std::nullopt;
  return std::string(core::trim_unicode_space(clipboard));
}

namespace {

// Wide enough for the longer of the two styles in the language shown, and never below the
// standard width.
float code_style_width() {
  const float text = std::max(toolkit::text_width(tr("form.code_random")), toolkit::text_width(tr("form.code_words")));
  return std::max(kCodeStyleWidth, text + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetFrameHeight());
}

void code_style_combo(bool enabled, bool& words) {
  if (!enabled) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(code_style_width());
  const std::string shown = tr(words ? "form.code_words" : "form.code_random");
  if (ImGui::BeginCombo("##code_style", shown.c_str())) {
    if (ImGui::Selectable(tr("form.code_random").c_str(), !words)) words = false;
    if (ImGui::Selectable(tr("form.code_words").c_str(), words)) words = true;
    ImGui::EndCombo();
  }
  toolkit::trace_last_item("combo", "code_style");
  if (!enabled) ImGui::EndDisabled();
}

namespace {

// White space never enters the box (typed or pasted into it), so what it shows while it is being
// edited is the code itself; the edit's own clean-up below stays for any other way in.
int refuse_white_space(ImGuiInputTextCallbackData* data) {
  std::string one;
  core::append_utf8(one, static_cast<char32_t>(data->EventChar));
  return core::remove_unicode_space(one).empty() ? 1 : 0;
}

}  // namespace

// True when Enter was pressed in the code box this frame (the box takes no line breaks).
bool code_box(GuiApp& app, const CodeFieldModel& m, float width) {
  const float height = ImGui::GetTextLineHeight() * static_cast<float>(m.rows) + ImGui::GetStyle().FramePadding.y * 2;
  const ImGuiInputTextFlags flags = m.box == CodeFieldModel::Box::ReadOnly ? ImGuiInputTextFlags_ReadOnly
                                                                           : ImGuiInputTextFlags_CallbackCharFilter;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (toolkit::text_box("##code", app.code_field, ImVec2(width, height), flags, refuse_white_space)) {
    app.code_field = core::remove_unicode_space(app.code_field);
  }
  toolkit::trace_last_item("field", "code");
  const auto& keys = toolkit::tk().keys;
  const bool enter = m.box == CodeFieldModel::Box::Editable && ImGui::IsItemActive() &&
                     (keys.pressed(toolkit::Key::Enter) || keys.pressed(toolkit::Key::KeypadEnter));
  if (m.box == CodeFieldModel::Box::Editable && app.code_field.empty() && !ImGui::IsItemActive()) {
    const ImVec4 weak = toolkit::tk().palette.noninteractive.fg_stroke.color.vec4();
    const ImVec4 hint(weak.x * 0.6f, weak.y * 0.6f, weak.z * 0.6f, weak.w);
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    // A box narrower than the hint (a small window, a longer language) shows its start and "…",
    // never a glyph cut at the box's edge.
    const std::string text = toolkit::elided(code_min_hint(), std::max(0.0f, width - pad.x * 2));
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x, at.y + pad.y), ImGui::GetColorU32(hint), text.c_str());
    toolkit::trace_rect("hint", text, at, ImVec2(at.x + width, at.y + height));
  }
  return enter;
}

}  // namespace

void pairing_code_field(GuiApp& app, bool is_send, bool busy, float width) {
  const CodeFieldModel m = code_field_model(is_send, busy, app.code_field, width);
  if (m.box == CodeFieldModel::Box::Note) {
    toolkit::label(tr("form.code_after_start"), toolkit::kBodySize, false);
  } else {
    // Enter in a receive's code box starts the receive, as its button does (when it could).
    if (code_box(app, m, width) && !is_send) {
      const ActionBarModel bar = action_bar_model(app, busy);
      if (bar.show_start && bar.can_start && !bar.offers_to_tag) {
        ImGui::ClearActiveID();
        start_gui_session(app);
      }
    }
  }
  if (m.copy) {
    ImGui::SameLine();
    if (toolkit::button(tr("form.copy"))) ImGui::SetClipboardText(app.code_field.c_str());
  }
  if (m.paste) {
    ImGui::SameLine();
    if (!m.paste_enabled) ImGui::BeginDisabled();
    if (toolkit::button(tr("form.paste"))) {
      if (auto text = pasted_code(ImGui::GetClipboardText())) app.code_field = std::move(*text);
    }
    if (!m.paste_enabled) ImGui::EndDisabled();
  }
  if (m.style) {
    // The style's label and list go on together, on the next line when the window is too narrow.
    const std::string style_label = tr("form.code_style");
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    if (toolkit::same_line_if_fits(8 - spacing + toolkit::text_width(style_label) + spacing + code_style_width())) {
      ImGui::Dummy(ImVec2(8 - spacing, 0));
      ImGui::SameLine();
    }
    toolkit::label(style_label, toolkit::kBodySize);
    ImGui::SameLine();
    code_style_combo(m.style_enabled, app.settings.gen_words);
  }
}

}  // namespace nilvo::gui
