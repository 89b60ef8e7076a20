/*
 * Draws the chat page's two confirmation windows and turns their buttons into queued chat actions.
 * Each drawing function returns at once unless its optional in ChatState is set, collects one
 * answer for the frame, then passes it with the Escape key to a matching answer function that uses
 * no ImGui. That optional is the whole open state: resetting it closes the window. The deletion
 * itself is not done here, only appended to the caller's action list.
 */
#include "gui/views/tags/delete_dialog.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

void answer_delete_dialog(ChatState& chat, DeleteAnswer answer, bool ticked, bool escape,
                          std::vector<ChatAction>& actions) {
  if (!chat.delete_dialog) return;
  const DeleteDialog d = *chat.delete_dialog;
  switch (answer) {
    case DeleteAnswer::Delete:
      actions.push_back({ticked ? ChatAction::Kind::DeleteMessage : ChatAction::Kind::DeleteHere, d.peer, d.message_id});
      chat.delete_dialog.reset();
      return;
    case DeleteAnswer::Cancel:
      chat.delete_dialog.reset();
      return;
    case DeleteAnswer::None:
      // Escape counts only when no button answered, so a Delete click in the same frame still
      // queues its action.
      if (escape) {
        chat.delete_dialog.reset();
      } else {
        // The window stays open, so the tick is written back; the next frame seeds its checkbox
        // from this field and would otherwise lose the change.
        chat.delete_dialog->also_for_peer = ticked;
      }
      return;
  }
}

void delete_message_dialog(GuiApp& app, std::vector<ChatAction>& actions) {
  if (!app.chat.delete_dialog) return;
  const DeleteDialog d = *app.chat.delete_dialog;
  bool ticked = d.also_for_peer;
  DeleteAnswer answer = DeleteAnswer::None;
  bool drawn = false;
  const std::string title = tr("chat.delete_title");
  if (toolkit::begin_modal("chat_delete", title, toolkit::kDimLight)) {
    drawn = true;
    // The window fits its content: as wide as the title, so the whole question shows.
    ImGui::Dummy(ImVec2(ImGui::CalcTextSize(title.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x + 24, 0));
    toolkit::label(title, 14);
    ImGui::Dummy(ImVec2(0, 8));
    // The peer's tag is text of the service: a placeholder filled in one pass, then a label.
    const std::string also = fill_placeholder(tr("chat.delete_for_peer"), "{tag}", "@" + d.peer);
    ImGui::Checkbox("##delete-for-peer", &ticked);
    // The checkbox's own label is hidden behind "##", so the trace is given the visible text. This
    // must directly follow the checkbox, as it describes the last item drawn.
    toolkit::trace_last_item("checkbox", also);
    ImGui::SameLine();
    toolkit::label(also, 14);
    ImGui::Dummy(ImVec2(0, 10));
    if (toolkit::button(tr("common.cancel"))) answer = DeleteAnswer::Cancel;
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
    if (toolkit::button(tr("chat.delete_message"))) answer = DeleteAnswer::Delete;
    ImGui::PopStyleColor();
  }
  // Called outside the if, so it runs whether or not begin_modal returned true.
  toolkit::end_modal();
  // A frame without the window's body closes it: nothing is left open that cannot be answered.
  if (!drawn) answer = DeleteAnswer::Cancel;
  answer_delete_dialog(app.chat, answer, ticked, app.toolkit.keys.pressed(toolkit::Key::Escape), actions);
}

void answer_remove_dialog(ChatState& chat, DeleteAnswer answer, bool escape, std::vector<ChatAction>& actions) {
  if (!chat.remove_confirm) return;
  // The tag is read from remove_confirm, so the action must be queued before the reset below.
  if (answer == DeleteAnswer::Delete) actions.push_back({ChatAction::Kind::RemoveContact, *chat.remove_confirm});
  if (answer != DeleteAnswer::None || escape) chat.remove_confirm.reset();
}

void remove_contact_dialog(GuiApp& app, std::vector<ChatAction>& actions) {
  if (!app.chat.remove_confirm) return;
  const std::string tag = "@" + *app.chat.remove_confirm;
  DeleteAnswer answer = DeleteAnswer::None;
  bool drawn = false;
  const std::string title = tr("chat.remove_title");
  if (toolkit::begin_modal("chat_remove", title, toolkit::kDimLight)) {
    drawn = true;
    // The tag is text of the service: a placeholder filled in one pass, then a label.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
    toolkit::label(fill_placeholder(tr("chat.remove_question"), "{tag}", tag), 14);
    ImGui::Dummy(ImVec2(0, 4));
    toolkit::label(fill_placeholder(tr("chat.remove_body"), "{tag}", tag), 14, false);
    ImGui::PopTextWrapPos();
    // Holds the content at 400 points, the wrap width used above, even when the translated text is
    // shorter.
    ImGui::Dummy(ImVec2(400, 10));
    // Focus goes to the next widget, Cancel, and only in the window's first frame; repeating it
    // every frame would pull the focus back whenever the user moved to Remove.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    if (toolkit::button(tr("common.cancel"))) answer = DeleteAnswer::Cancel;
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
    if (toolkit::button(tr("chat.remove"))) answer = DeleteAnswer::Delete;
    ImGui::PopStyleColor();
  }
  toolkit::end_modal();
  if (!drawn) answer = DeleteAnswer::Cancel;
  answer_remove_dialog(app.chat, answer, app.toolkit.keys.pressed(toolkit::Key::Escape), actions);
}

}  // namespace nilvo::gui::views
