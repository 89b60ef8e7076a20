/*
 * Builds and draws two dialogs: the comparison of the code with the peer, and the question before
 * a transfer is stopped. For the first, sas_lines and sas_answer_keys choose the words and
 * sas_dialog draws them. The answer goes into the caller's decision, 0 for refusing and 1 for
 * accepting, and stays untouched in a frame without an answer. A changed key takes precedence over
 * a missing one wherever words are chosen.
 */
#include "gui/views/transfer/sas_dialog.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

namespace nilvo::gui {

namespace {

std::string with_tag(const std::string& text, const std::optional<std::string>& tag_line) {
  return fill_placeholder(text, "{tag}", tag_line.value_or(std::string()));
}

void body_line(const SasLine& line) {
  // Kind 0 is the red warning title in larger type; kinds 1 and 2 share the body size and differ
  // only in the last argument.
  if (line.kind == 0) {
    ImGui::PushStyleColor(ImGuiCol_Text, kStateRed.vec4());
    wrapped_label(line.text, 16);
    ImGui::PopStyleColor();
  } else {
    wrapped_label(line.text, toolkit::kBodySize, line.kind == 1);
  }
}

}  // namespace

// A warning puts its title and body at indexes 0 and 1, which sas_dialog relies on for its
// spacing.
std::vector<SasLine> sas_lines(const SasDialogInput& in) {
  std::vector<SasLine> out;
  if (in.key_changed) {
    out.push_back({with_tag(tr("sas.key_changed_title"), in.tag_line), 0});
    out.push_back({tr("sas.key_changed_body"), 1});
  } else if (in.key_missing) {
    out.push_back({with_tag(tr("sas.key_missing_title"), in.tag_line), 0});
    out.push_back({tr("sas.key_missing_body"), 1});
  }
  out.push_back({tr(in.sender ? "sas.you_are_sending" : "sas.you_are_receiving"), 1});
  // Left out on a warning, since the title is already filled with the tag.
  if (!in.key_changed && !in.key_missing && in.tag_line) out.push_back({with_tag(tr("sas.with_peer"), in.tag_line), 2});
  if (in.relayed) out.push_back({tr("sas.relayed_note"), 1});
  out.push_back({tr("sas.compare_hint"), 1});
  return out;
}

// The refusal comes first and the acceptance second; sas_dialog_buttons unpacks them in that
// order.
std::pair<std::string, std::string> sas_answer_keys(const SasDialogInput& in) {
  if (in.key_changed) return {"sas.abort", "sas.trust_new_key"};
  if (in.key_missing) return {"sas.abort", "sas.accept"};
  return {"sas.reject", "sas.accept"};
}

namespace {

// The two answers: on a key warning the refusal is filled red and Enter takes it.
void sas_dialog_buttons(const SasDialogInput& in, std::uint8_t& decision) {
  const auto [no, yes] = sas_answer_keys(in);
  const bool warning = in.key_changed || in.key_missing;
  if (warning) {
    if (filled_button(tr(no), kDangerFill)) decision = 0;
    // The safe answer is the one under the keyboard: Enter or Space aborts.
    const auto& keys = toolkit::tk().keys;
    if (keys.pressed(toolkit::Key::Enter) || keys.pressed(toolkit::Key::KeypadEnter) || keys.pressed(toolkit::Key::Space)) {
      decision = 0;
    }
    // The frame is drawn around the last item, so nothing may be drawn between the red button and
    // this call.
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        toolkit::tk().palette.selection_stroke.color.u32(), 4.0f, 0, 2.0f);
  } else if (toolkit::button(tr(no))) {
    decision = 0;
  }
  ImGui::SameLine();
  if (toolkit::button(tr(yes))) decision = 1;
}

}  // namespace

void sas_dialog(const SasDialogInput& in, std::uint8_t& decision) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kSasContentWidth);
  const auto lines = sas_lines(in);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    body_line(lines[i]);
    // Adds a gap below the warning's title and body. Reading lines[0] is fine because sas_lines
    // returns at least two lines.
    if (i == 1 && lines[0].kind == 0) vgap(6);
  }
  vgap(10);
  ImFont* big = toolkit::tk().fonts.at(34);
  const float w = big->CalcTextSizeA(34, FLT_MAX, 0, in.code.c_str()).x;
  // Half of the width left over centres the code; a code wider than the content starts at the left
  // edge instead of moving out of it.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (kSasContentWidth - w) / 2));
  ImGui::PushFont(big);
  ImGui::TextUnformatted(in.code.c_str());
  ImGui::PopFont();
  toolkit::trace_last_item("sas_code", in.code);
  if (in.tag_line && in.first_time) {
    vgap(4);
    wrapped_label(with_tag(tr("sas.first_time_note"), in.tag_line), toolkit::kBodySize, false);
  }
  ImGui::PopTextWrapPos();
  vgap(12);
  sas_dialog_buttons(in, decision);
}

// The button's words depend only on whether the app quits afterwards. The body is chosen in order:
// a queue first, then the sending side, then the state of the received files.
StopConfirmWords stop_confirm_words(GuiApp& app, std::size_t queued) {
  StopConfirmWords w;
  w.confirm = tr(app.quit_after_stop ? "activity.stop_and_quit" : "activity.stop_confirm");
  if (queued > 0) {
    w.body = fill_placeholder(tr("activity.stop_queue_body"), "{n}", std::to_string(queued));
    return w;
  }
  // Without a session role the selected tab stands in for it, so the tab values have to match the
  // roles, with 0 for sending.
  const std::uint8_t role = app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
  if (role == 0) {
    w.body = tr("activity.stop_body_send");
    return w;
  }
  agent::ReceiveViewStatePtr files;
  {
    // Only the pointer is copied under this lock, which is released before the rows are locked, so
    // the two mutexes are never held together.
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
  }
  bool partial = false;
  if (files) {
    std::lock_guard lock(files->mutex);
    for (const auto& r : files->rows) {
      // One row downloading or paused is enough for the wording about partial files; with no files
      // known the other wording is used.
      partial = partial || r.state == agent::ReceiveRowState::Downloading || r.state == agent::ReceiveRowState::Paused;
    }
  }
  w.body = tr(partial ? "activity.stop_body" : "activity.stop_body_saved");
  return w;
}

// Sets a flag only on a click and never clears one, so the caller has to pass both in as false.
void stop_confirm_dialog(const StopConfirmWords& words, bool& cancel, bool& confirm) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kStopContentWidth);
  wrapped_label(words.body, toolkit::kBodySize);
  ImGui::PopTextWrapPos();
  vgap(12);
  if (toolkit::button(tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  if (filled_button(words.confirm, kDangerFill)) confirm = true;
}

}  // namespace nilvo::gui
