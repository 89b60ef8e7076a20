#include "gui/app/tag_claim.hpp"

#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/app/frame_types.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tag_service.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace nilvo::gui {

bool claim_modal_wanted(const GuiApp& app) {
  const TagUiState& t = app.tag_state;
  // It never opens over a field the user types into (it would take the rest of the keys).
  return t.account_key.has_value() && t.profile_known && !t.service_missing && !t.my_tag.has_value() &&
         (t.dialog_requested || (t.setting_enabled && !t.dialog_dismissed)) && !toolkit::page_field_typing();
}

TagCheckState claim_check_state(const std::string& input) {
  if (core::trim_ascii(input).empty()) return {};
  auto valid = core::validate_tag(input);
  if (!valid) return {TagCheckState::Kind::Invalid, {}};
  return {TagCheckState::Kind::Checking, *valid};
}

namespace {

// A traced line of text in `colour` (the text is never a format).
void coloured(const std::string& text, const ImVec4& colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  toolkit::label(text, 14);
  ImGui::PopStyleColor();
}

void state_line(const TagCheckState& state) {
  const ImVec4 weak = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  const ImVec4 bad = toolkit::tk().palette.error.vec4();
  const ImVec4 warn = toolkit::tk().palette.warning.vec4();
  const ImVec4 good(60 / 255.0f, 160 / 255.0f, 60 / 255.0f, 1.0f);
  switch (state.kind) {
    case TagCheckState::Kind::Idle:
    case TagCheckState::Kind::Invalid:  // the format hint above turns to the warning colour
      break;
    case TagCheckState::Kind::Checking:
    case TagCheckState::Kind::Claiming:
      toolkit::spinner(6.0f);
      ImGui::SameLine();
      ImGui::TextColored(weak, "%s", tr("tag.checking").c_str());
      break;
    case TagCheckState::Kind::Available:
      coloured("✓ " + tr("tag.available"), good);
      break;
    case TagCheckState::Kind::Taken:
      // The name is the user's own text: an argument, never the format.
      coloured("@" + state.text + " — " + tr("tag.taken"), warn);
      break;
    case TagCheckState::Kind::Error:
      coloured(fill_placeholder(tr("tag.claim_error"), "{error}", state.text), bad);
      break;
  }
}

}  // namespace

std::optional<std::string> claimable_tag(const std::string& input, const TagCheckState& state) {
  if (state.kind != TagCheckState::Kind::Available || state.text.empty()) return std::nullopt;
  auto valid = core::validate_tag(input);
  if (!valid || *valid != state.text) return std::nullopt;
  return state.text;
}

void tag_claim_dialog(std::string& input, TagCheckState& state, std::optional<runtime::SteadyTime>& debounce,
                      const std::vector<std::string>& suggestions, std::vector<ClaimAction>& actions, bool busy,
                      runtime::SteadyTime now) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
  ImGui::TextUnformatted(tr("tag.claim_body").c_str());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::AlignTextToFramePadding();
  toolkit::label("@", 18, false);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(240.0f);
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  ImGui::BeginDisabled(busy);
  // Whether the field held the keyboard as the frame began: Enter ends its editing within the frame.
  const bool had_keyboard = ImGui::GetActiveID() == ImGui::GetID("##claim_name");
  if (toolkit::text_field("##claim_name", input)) {
    debounce = now;
    state = {};
  }
  toolkit::trace_last_item("field", "claim_name");
  const auto& keys = toolkit::tk().keys;
  const bool enter = !busy && (had_keyboard || ImGui::IsItemActive()) &&
                     (keys.pressed(toolkit::Key::Enter) || keys.pressed(toolkit::Key::KeypadEnter));
  ImGui::EndDisabled();
  if (state.kind == TagCheckState::Kind::Invalid) ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.warning.vec4());
  toolkit::label(tr("tag.format_hint"), ImGui::GetFontSize() * 0.85f, state.kind == TagCheckState::Kind::Invalid);
  if (state.kind == TagCheckState::Kind::Invalid) ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 6));
  // The answer line has its room whether it shows or not, so that its coming does not move the
  // buttons under the pointer.
  const float line_top = ImGui::GetCursorPosY();
  state_line(state);
  const float room = std::max(ImGui::GetTextLineHeight(), 14.0f) + ImGui::GetStyle().ItemSpacing.y;
  if (ImGui::GetCursorPosY() < line_top + room) ImGui::SetCursorPosY(line_top + room);

  if (!suggestions.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    toolkit::label(tr("tag.suggestions_label"), toolkit::kBodySize, false);
    // One button per name, in a row that wraps within the dialog's width.
    const float right = ImGui::GetCursorScreenPos().x + 420.0f;
    bool first = true;
    for (const auto& s : suggestions) {
      const std::string label = "@" + s;
      const float w = toolkit::text_width(label, true);
      if (!first && ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + w <= right) ImGui::SameLine();
      first = false;
      if (toolkit::button(label) && !busy) actions.push_back({ClaimAction::Kind::Check, s});
    }
  }

  // The buttons never move up while the dialog is open: the check's answer line and the
  // suggestions come and go above them, and the window (centred on the screen) would move Claim
  // under the pointer. Their place is the lowest they stood.
  float& lowest = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("##claim-buttons"), 0.0f);
  if (const float y = ImGui::GetCursorPosY(); y < lowest) {
    ImGui::SetCursorPosY(lowest);
  } else {
    lowest = y;
  }
  ImGui::Dummy(ImVec2(0, 12));
  const std::optional<std::string> tag = busy ? std::nullopt : claimable_tag(input, state);
  ImGui::BeginDisabled(busy);
  if (toolkit::button(tr("tag.later")) && !busy) actions.push_back({ClaimAction::Kind::Dismiss, {}});
  ImGui::EndDisabled();
  ImGui::SameLine();
  // Claim: white on the selection colour, rounded, at least 120 x 32.
  ImGui::BeginDisabled(!tag);
  ImGui::PushStyleColor(ImGuiCol_Button, toolkit::tk().palette.selection_fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toolkit::tk().palette.selection_fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, toolkit::tk().palette.selection_fill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
  const std::string claim = tr("tag.claim_cta");
  const ImVec2 size(std::max(120.0f, toolkit::text_width(claim, true)), 32.0f);
  const bool clicked = ImGui::Button(claim.c_str(), size);
  toolkit::trace_last_item("button", claim);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  ImGui::EndDisabled();
  if ((clicked || enter) && tag) {
    actions.push_back({ClaimAction::Kind::Claim, *tag});
  } else if (enter && state.kind == TagCheckState::Kind::Idle && debounce) {
    // Enter before the typing pause ran out: the name is checked at once; Enter claims once free.
    if (const TagCheckState typed = claim_check_state(input); typed.kind == TagCheckState::Kind::Checking) {
      actions.push_back({ClaimAction::Kind::Check, typed.text});
    }
  }
}

void tag_claim_step(GuiApp& app, Frame& frame) {
  if (!claim_modal_wanted(app)) return;
  // The first-run question comes first: the two are not stacked (the claim follows its answer).
  if (app.security_level == 3) return;
  TagUiState& t = app.tag_state;
  TagTasks* tasks = tag_tasks(app);
  const runtime::SteadyTime now = frame.input.now;

  if (!t.suggestions_requested && tasks != nullptr) {
    t.suggestions_requested = true;
    tasks->fetch_tag_suggestions(tag_task_args(app));
  }

  if (t.last_edit) {
    if (now - *t.last_edit >= kClaimDebounce) {
      t.last_edit.reset();
      t.check_state = claim_check_state(t.claim_input);
      if (t.check_state.kind == TagCheckState::Kind::Checking && tasks != nullptr) {
        tasks->start_tag_check(tag_task_args(app), t.check_state.text);
      }
    } else {
      frame.output.request_repaint(kClaimDebounce);
    }
  }

  std::vector<ClaimAction> actions;
  if (toolkit::begin_modal("tag_claim", tr("tag.claim_title"), toolkit::kDimStrong)) {
    // A taken name's own suggestions while it is the answer shown, else the service's.
    const bool taken = t.check_state.kind == TagCheckState::Kind::Taken;
    tag_claim_dialog(t.claim_input, t.check_state, t.last_edit, taken ? t.check_state.suggestions : t.suggestions, actions,
                     t.check_state.kind == TagCheckState::Kind::Claiming, now);
  }
  toolkit::end_modal();
  // An edit in this frame starts the pause: the frame after it must come.
  if (t.last_edit && *t.last_edit == now) frame.output.request_repaint(kClaimDebounce);

  for (auto& action : actions) {
    switch (action.kind) {
      case ClaimAction::Kind::Check:
        t.claim_input = action.name;
        t.last_edit.reset();
        t.check_state = {TagCheckState::Kind::Checking, action.name};
        if (tasks != nullptr) tasks->start_tag_check(tag_task_args(app), action.name);
        break;
      case ClaimAction::Kind::Claim:
        t.check_state = {TagCheckState::Kind::Claiming, {}};
        if (tasks != nullptr) tasks->claim_tag(tag_task_args(app), action.name);
        break;
      case ClaimAction::Kind::Dismiss:
        t.dialog_requested = false;
        t.dialog_dismissed = true;
        break;
    }
  }
  if (app.toolkit.keys.pressed(toolkit::Key::Escape)) {
    t.dialog_requested = false;
    t.dialog_dismissed = true;
  }
}

}  // namespace nilvo::gui
