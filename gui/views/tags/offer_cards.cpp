#include "gui/views/tags/offer_cards.hpp"

#include "gui/app/chat_events.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

std::vector<OfferCard> offer_cards(const GuiApp& app, const std::string& chat) {
  std::vector<OfferCard> cards;
  const TagUiState& t = app.tag;
  for (const auto& e : t.pending_offers) {
    if (e.from != chat) continue;
    OfferCard c;
    c.id = e.id;
    c.title = tr("chat.offer_card_incoming");
    c.detail = offer_summary(e);
    c.in_progress = t.answering_offers.contains(e.id);
    if (auto it = t.offer_errors.find(e.id); it != t.offer_errors.end()) c.error = it->second;
    c.offer = e;
    cards.push_back(std::move(c));
  }
  if (app.sent_offer && app.sent_offer->to == chat) {
    const SentOffer& own = *app.sent_offer;
    OfferCard c;
    c.incoming = false;
    c.id = own.id;
    c.title = tr("chat.offer_card_outgoing");
    const std::string state = tr(own.accepted ? "chat.offer_accepted" : "chat.offer_waiting");
    c.detail = own.summary.empty() ? state : own.summary + " — " + state;
    c.in_progress = t.answering_offers.contains(own.id);
    if (auto it = t.offer_errors.find(own.id); it != t.offer_errors.end()) c.error = it->second;
    c.can_cancel = !own.accepted && !c.in_progress;
    cards.push_back(std::move(c));
  }
  return cards;
}

void offer_cards_view(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions) {
  const auto cards = offer_cards(app, chat);
  int index = 0;
  for (const auto& c : cards) {
    ImGui::PushID(index++);
    ImGui::BeginGroup();
    toolkit::label(c.title, 14);
    toolkit::label(c.detail, 14, false);  // file names come from the peer: drawn as text
    if (c.error) {
      ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
      toolkit::label(*c.error, 14);  // the service's text, drawn as text (and traced)
      ImGui::PopStyleColor();
    }
    ImGui::EndGroup();
    ImGui::SameLine();
    if (c.in_progress) {
      toolkit::spinner();
    } else if (c.incoming) {
      const std::string accept = tr("chat.accept"), decline = tr("chat.decline");
      toolkit::align_right(toolkit::text_width(accept, true) + toolkit::text_width(decline, true) +
                           ImGui::GetStyle().ItemSpacing.x);
      if (toolkit::button(decline)) actions.push_back({ChatAction::Kind::DeclineOffer, {}, c.id});
      ImGui::SameLine();
      if (toolkit::button(accept)) actions.push_back({ChatAction::Kind::AcceptOffer, {}, c.id, {}, c.offer});
    } else if (c.can_cancel) {
      const std::string cancel = tr("common.cancel");
      toolkit::align_right(toolkit::text_width(cancel, true));
      if (toolkit::button(cancel)) actions.push_back({ChatAction::Kind::CancelOffer, {}, c.id});
    }
    ImGui::Separator();
    ImGui::PopID();
  }
}

}  // namespace nilvo::gui::views
