/*
 * Builds the file-offer cards from the app's state and draws them, either framed in one chat or
 * unframed in the activity page's section. offer_cards makes a fresh snapshot on each call, and
 * offer_cards_view draws from that copy while clicks only append actions. The chat's caller
 * receives those actions, whereas the activity section runs its own once its rows are drawn.
 * Whether a chat was given decides the filter, the titles, the frame and whether the user's own
 * offer appears.
 */
#include "gui/views/tags/offer_cards.hpp"

#include "gui/app/chat_events.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui.h>


namespace nilvo::gui::views {

// Incoming offers keep the order of pending_offers, and the own offer comes last. With no chat
// given the own offer is left out, so the activity page lists incoming ones only.
std::vector<OfferCard> offer_cards(const GuiApp& app, const std::optional<std::string>& chat) {
  std::vector<OfferCard> cards;
  const TagUiState& t = app.tag_state;
  for (const auto& e : t.pending_offers) {
    if (chat && e.from != *chat) continue;
    OfferCard c;
    c.id = e.id;
    c.title = chat ? tr("chat.offer_card_incoming") : fill_placeholder(tr("chat.offer_card_from"), "{tag}", "@" + e.from);
    c.detail = offer_summary(e);
    c.in_progress = t.answering_offers.contains(e.id);
    // Errors are keyed by offer id, and a card with an error keeps its buttons unless an answer is
    // in progress, so the user can try again.
    if (auto it = t.offer_errors.find(e.id); it != t.offer_errors.end()) c.error = it->second;
    c.offer = e;
    cards.push_back(std::move(c));
  }
  if (chat && app.outgoing_offer && app.outgoing_offer->to == *chat) {
    const SentOffer& own = *app.outgoing_offer;
    OfferCard c;
    c.incoming = false;
    c.id = own.id;
    c.title = tr("chat.offer_card_outgoing");
    const std::string state = tr(own.accepted ? "chat.offer_accepted" : "chat.offer_waiting");
    c.detail = decimal_size_text(own.total_bytes) + " \xE2\x80\x94 " + state;
    c.in_progress = t.answering_offers.contains(own.id);
    if (auto it = t.offer_errors.find(own.id); it != t.offer_errors.end()) c.error = it->second;
    // Neither an accepted offer nor one whose id is still among the answering ones can be
    // cancelled; the latter shows the spinner instead.
    c.can_cancel = !own.accepted && !c.in_progress;
    cards.push_back(std::move(c));
  }
  return cards;
}

// The outline's height is known only after the content is drawn, so the draw list is split:
// content goes to channel 1, and end_card puts the outline in channel 0 beneath it. Each call
// needs its end_card on the same window, with no other split in between.
CardFrame begin_card() {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const CardFrame f{ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x};
  ImGui::SetCursorScreenPos(ImVec2(f.start.x + 6, f.start.y + 6));
  ImGui::BeginGroup();
  return f;
}

void end_card(const CardFrame& f) {
  ImGui::EndGroup();
  // For a start of (10, 20), a width of 300 and content ending at y 60, the outline runs to (310,
  // 66).
  const ImVec2 end(f.start.x + f.width, ImGui::GetItemRectMax().y + 6);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSetCurrent(0);
  const auto& look = toolkit::tk().palette.noninteractive;
  dl->AddRect(f.start, end, look.bg_stroke.color.u32(), look.rounding, 0, look.bg_stroke.width);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(f.start.x, end.y));
  // Moving the cursor alone does not grow the window's content area; an empty item at the new
  // position does.
  ImGui::Dummy(ImVec2(0, 0));
}

namespace {

// The card's text column: the title, then the offer (file names come from the peer: drawn as
// text).
void offer_card_text(const OfferCard& c) {
  ImGui::BeginGroup();
  toolkit::label(c.title, 14);
  toolkit::label(c.detail, 14, false);
  ImGui::EndGroup();
}

// An incoming offer's Decline and Accept at the row's right edge.
void offer_answer_buttons(const OfferCard& c, std::vector<ChatAction>& actions) {
  const std::string accept = tr("chat.accept"), decline = tr("chat.decline");
  toolkit::align_right(toolkit::text_width(accept, true) + toolkit::text_width(decline, true) +
                       ImGui::GetStyle().ItemSpacing.x + card_right_inset);
  if (toolkit::button(decline)) actions.push_back({ChatAction::Kind::DeclineOffer, {}, c.id});
  ImGui::SameLine();
  // Accept carries the whole event besides the id; Decline and Cancel need only the id.
  if (toolkit::button(accept)) actions.push_back({ChatAction::Kind::AcceptOffer, {}, c.id, {}, c.offer});
}

// The own offer's Cancel at the row's right edge.
void cancel_offer_button(const OfferCard& c, std::vector<ChatAction>& actions) {
  const std::string cancel = tr("common.cancel");
  toolkit::align_right(toolkit::text_width(cancel, true) + card_right_inset);
  if (toolkit::button(cancel)) actions.push_back({ChatAction::Kind::CancelOffer, {}, c.id});
}

}  // namespace

void offer_cards_view(GuiApp& app, const std::optional<std::string>& chat, std::vector<ChatAction>& actions) {
  const auto cards = offer_cards(app, chat);
  int index = 0;
  for (const auto& c : cards) {
    // Cards repeat the same button labels, so each needs its own ID scope for ImGui to tell their
    // buttons apart.
    ImGui::PushID(index++);
    // The activity page's card already frames its rows (and draw-list channels do not nest).
    const bool framed = chat.has_value();
    const CardFrame frame = framed ? begin_card() : CardFrame{ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x};
    if (!framed) ImGui::BeginGroup();
    offer_card_text(c);
    // Read straight after the text group, while that group is still ImGui's last item.
    const float text_top = ImGui::GetItemRectMin().y, text_bottom = ImGui::GetItemRectMax().y;
    // The right-hand part, centred on the text column.
    auto centre_row = [&] {
      ImGui::SameLine();
      // With text from y 100 to 140 and a frame height of 20, the row starts at 100 + (40 - 20) *
      // 0.5 = 110.
      const float y = text_top + (text_bottom - text_top - ImGui::GetFrameHeight()) * 0.5f;
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y));
    };
    if (c.in_progress) {
      centre_row();
      toolkit::align_right(2 * 8.0f + card_right_inset);
      toolkit::spinner();
    } else if (c.incoming) {
      centre_row();
      offer_answer_buttons(c, actions);
    } else if (c.can_cancel) {
      centre_row();
      cancel_offer_button(c, actions);
    }
    if (c.error) {
      ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
      toolkit::label(*c.error, 14);  // the service's text, drawn as text (and traced)
      ImGui::PopStyleColor();
    }
    if (framed) {
      end_card(frame);
    } else {
      ImGui::EndGroup();
    }
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PopID();
  }
}

// Each call appends another section, so it should run once per app.
void register_offer_activity(GuiApp& app) {
  ActivitySection section;
  section.title_key = "activity.offers_title";
  section.active = [](GuiApp& a) { return !a.tag_state.pending_offers.empty(); };
  section.rows = [](GuiApp& a) {
    std::vector<ChatAction> actions;
    offer_cards_view(a, std::nullopt, actions);
    run_chat_actions(a, std::move(actions));
  };
  app.transfer_views.activity_sections.push_back(std::move(section));
}

}  // namespace nilvo::gui::views
