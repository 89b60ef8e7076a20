/*
 * Turns the state of the record into one small value, FormFirstRow, and then draws that value and
 * the row of the selected tab in an ImGui table. form_first_row only reads the record, so its
 * choice can be checked without a window; send_receive_form hands it the running peer's tag and
 * switches on the kind that comes back. What the send list asks for is kept until the table is
 * closed and applied last, so the list does not change while its rows are being drawn.
 */
#include "gui/views/transfer/send_form.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tag_offers.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/transfer/code_field.hpp"
#include "gui/views/transfer/contact_picker.hpp"
#include "gui/views/transfer/folder_chooser.hpp"
#include "gui/views/transfer/send_list_panel.hpp"

#include <imgui.h>

#include <algorithm>

namespace nilvo::gui {

namespace {

// A running session's role wins over the selected tab, so the heading keeps its direction while
// the user looks at another tab. Without a session the tab's own number serves as the direction, 0
// being sending.
std::uint8_t session_direction(const GuiApp& app) {
  return app.session_role != kNoRole ? app.session_role : static_cast<std::uint8_t>(app.selected_tab);
}

// Reads from a copy of the shared context. An empty tag counts as no peer, so the heading cannot
// end in a bare "@".
std::optional<std::string> running_peer_tag(GuiApp& app) {
  const auto context = app.offer_context->copy();
  if (!context || context->peer_tag.empty()) return std::nullopt;
  return context->peer_tag;
}

void offer_waiting_card(GuiApp& app, const FormFirstRow& row) {
  ImGui::BeginGroup();
  toolkit::spinner(7);
  ImGui::SameLine();
  toolkit::label(fill_placeholder(tr("offer.waiting_for"), "{tag}", "@" + row.card_tag), toolkit::kBodySize);
  toolkit::label(tr("offer.keep_open_note"), toolkit::kBodySize, false);
  if (row.card_cancel && toolkit::button(tr("offer.cancel"))) (void)cancel_offer(app);
  ImGui::EndGroup();
}

}  // namespace

// The order of the cases matters. A busy form with a peer tag gets the heading; a busy one without
// it gets the code field, even when tag_target is set. An idle form with tag_target shows the card
// for an offer not yet accepted, or for one still being created, else the picker.
FormFirstRow form_first_row(const GuiApp& app, bool busy, bool tag_target, const std::optional<std::string>& peer_tag) {
  FormFirstRow row;
  if (busy && peer_tag) {
    row.kind = FormFirstRow::Kind::PeerHeading;
    const char* key = session_direction(app) == 0 ? "status.sending_to" : "status.receiving_from";
    row.heading = fill_placeholder(tr(key), "{tag}", "@" + *peer_tag);
    return row;
  }
  if (!busy && tag_target) {
    // An accepted offer no longer holds the card: it falls through to the next two cases.
    if (app.outgoing_offer && !app.outgoing_offer->accepted) {
      row.kind = FormFirstRow::Kind::OfferCard;
      row.card_tag = app.outgoing_offer->to;
      row.card_cancel = !app.offer_creating;
    } else if (app.offer_creating && app.transfer_views.offer_target) {
      row.kind = FormFirstRow::Kind::OfferCard;
      row.card_tag = *app.transfer_views.offer_target;
    } else {
      row.kind = FormFirstRow::Kind::Picker;
    }
    return row;
  }
  row.kind = FormFirstRow::Kind::Code;
  return row;
}

// For example 500 gives 480, 900 gives 880 and is cut to 560, and 250 gives 230 and is raised to
// 300, so a narrow column gets a strip wider than itself.
float save_to_width(float available) { return std::clamp(available - 20, kSaveToMinWidth, kSaveToMaxWidth); }

void send_receive_form(GuiApp& app, bool busy, bool tag_target, float width, float list_height) {
  const FormFirstRow first = form_first_row(app, busy, tag_target, running_peer_tag(app));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 4));
  // When BeginTable returns false, EndTable must not be called, but the style variable pushed
  // before it still has to be popped.
  if (!ImGui::BeginTable("##form", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return;
  }
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  switch (first.kind) {
    case FormFirstRow::Kind::PeerHeading:
      // An empty label fills the left cell, which keeps the heading in the column of the controls.
      ImGui::TextUnformatted("");
      ImGui::TableNextColumn();
      toolkit::label(first.heading, toolkit::kHeadingSize);
      break;
    case FormFirstRow::Kind::OfferCard:
    case FormFirstRow::Kind::Picker:
      ImGui::AlignTextToFramePadding();
      toolkit::label(tr("offer.target_tag"), toolkit::kBodySize);
      ImGui::TableNextColumn();
      if (first.kind == FormFirstRow::Kind::OfferCard) {
        offer_waiting_card(app, first);
      } else {
        contact_picker(app, width);
      }
      break;
    case FormFirstRow::Kind::Code:
      ImGui::AlignTextToFramePadding();
      toolkit::label(tr("form.code"), toolkit::kBodySize);
      ImGui::TableNextColumn();
      ImGui::BeginGroup();
      pairing_code_field(app, app.selected_tab == Page::Send, busy, width);
      ImGui::EndGroup();
      break;
  }
  // Stays empty on every tab but Send, which is how the end of the function knows whether there is
  // anything to apply.
  std::optional<SendListRequests> requests;
  if (app.selected_tab == Page::Send) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    toolkit::label(tr("form.files"), toolkit::kBodySize);
    ImGui::TableNextColumn();
    requests = send_list_panel(app, busy, width, list_height);
  } else if (app.selected_tab == Page::Receive) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    toolkit::label(tr("client.save_to"), toolkit::kBodySize);
    ImGui::TableNextColumn();
    const float strip = save_to_width(ImGui::GetContentRegionAvail().x);
    ImGui::BeginChild("##save_to", ImVec2(strip, kChooseButtonHeight + 4), false, ImGuiWindowFlags_NoBackground);
    folder_chooser_row(app, "out_dir", app.settings.out_dir, PickFor::OutDir);
    ImGui::EndChild();
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
  if (requests) apply_send_list_requests(app, *requests);
}

}  // namespace nilvo::gui
